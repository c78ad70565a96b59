// The modes and access entries a user's tools give this system's own entries
// of a data folder (`chmod -R go+rX`, `setfacl -R -m u:X:rX`). Modes are taken
// back by a repair; an access entry may be a deliberate grant that this
// system never changes, so it refuses before anything changes, naming the
// entry and the command that makes the entries private again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/data_folder/native_install_internal.hpp"
#include "domain/error.hpp"
#include "host/access_list.hpp"
#include "host/file_calls.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/files/private_breach.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using posix_files::DescriptorHolder;

namespace {

// The top-level entries this system writes, lock files and marker included;
// the player's data and what the platform's other programs keep are theirs.
std::vector<fs::path> system_entries(const DataPaths& paths) {
    return {paths.setup_incomplete, paths.setup_lock, paths.native_bootstrap_lock, paths.native,
            paths.launcher,         paths.trust,      paths.repository,            paths.repository_ca};
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    return host::file_calls().list_directory(AT_FDCWD, path_utf8(folder).c_str(), &names) == 0
               ? names
               : std::vector<std::string>{};
}

// Visits `path` and, when it is a folder reached without a link, everything
// below it, never following a link. A folder is visited before it is
// listed, so a visit may open it; one that cannot be listed is passed over.
void walk(const fs::path& path, const std::function<void(const fs::path&, const struct stat&)>& visit) {
    struct stat status{};
    if (::lstat(path_utf8(path).c_str(), &status) != 0) return;
    visit(path, status);
    if (!S_ISDIR(status.st_mode)) return;
    for (const std::string& name : names_in(path)) walk(path / name, visit);
}

bool grants_others(const fs::path& path, const struct stat& status) {
    if (S_ISLNK(status.st_mode)) return false;
    DescriptorHolder node(::open(path_utf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return node.valid() &&
           host::inspect_access_list(node.get(), ::geteuid()) == host::AccessListVerdict::foreign_grant;
}

}  // namespace

void require_no_foreign_access(const DataPaths& paths) {
    std::string first;
    std::vector<fs::path> recursive;
    struct stat root{};
    const bool root_grants = ::lstat(path_utf8(paths.root).c_str(), &root) == 0 && grants_others(paths.root, root);
    if (root_grants) first = path_utf8(paths.root);
    for (const fs::path& entry : system_entries(paths)) {
        bool grants = false;
        walk(entry, [&](const fs::path& path, const struct stat& status) {
            if (grants || !grants_others(path, status)) return;
            grants = true;
            if (first.empty()) first = path_utf8(path);
        });
        if (grants) recursive.push_back(entry);
    }
    if (first.empty()) return;
    std::string command;
    if (root_grants) command = "setfacl -b " + shell_word(paths.root);
    if (!recursive.empty()) {
        if (!command.empty()) command += " and ";
        command += "setfacl -R -b";
        for (const fs::path& entry : recursive) command += " " + shell_word(entry);
    }
    throw Error("permissions", "Existing macOS storage grants another identity access; preserve it: " + first +
                                   " has an access entry for another user; to make this system's entries private "
                                   "again, run " + command + ", then try again");
}

void restore_private_modes(const DataPaths& paths) {
    for (const fs::path& entry : system_entries(paths)) {
        walk(entry, [](const fs::path& path, const struct stat& status) {
            if (status.st_uid != ::geteuid() || S_ISLNK(status.st_mode)) return;
            mode_t wanted = 0;
            if (S_ISDIR(status.st_mode)) {
                wanted = 0700;
            } else if (S_ISREG(status.st_mode)) {
                wanted = (status.st_mode & S_IXUSR) != 0 ? 0700 : 0600;
            } else {
                return;
            }
            // A node with an access list keeps its mode: on Linux a mode change
            // rewrites the list's mask, and the list is never this system's to change.
            if ((status.st_mode & 07777) == wanted || grants_others(path, status)) return;
            const std::string text = path_utf8(path);
            if (host::file_calls().set_mode_at(AT_FDCWD, text.c_str(), wanted) != 0) {
                const int error = errno;
                throw Error("permissions", "Cannot make " + text + " private again (error " + std::to_string(error) +
                                               ", " + std::strerror(error) +
                                               "); make it yours, or remove it, then try again");
            }
        });
    }
}

}  // namespace zarnu
