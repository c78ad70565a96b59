#include "host/temporary_folder.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "domain/error.hpp"
#include "host/access_list.hpp"
#include "host/file_calls.hpp"
#include "host/hex_text.hpp"

namespace zarnu::host {

namespace {

constexpr std::size_t environment_bound = 8192;

// Whether path is a folder reached without a link on its last component that
// the effective user owns with mode exactly 0700 and no foreign access list.
bool user_private_folder(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status{};
    bool ok = ::fstat(descriptor, &status) == 0 && status.st_uid == ::geteuid() &&
              status.st_mode == (S_IFDIR | 0700);
    if (ok) {
        AccessListVerdict verdict = inspect_access_list(descriptor, ::geteuid());
        ok = verdict == AccessListVerdict::none || verdict == AccessListVerdict::owner_only;
    }
    ::close(descriptor);
    return ok;
}

// A name beside `folder` that nobody can guess ahead of this call.
std::string temporary_name(const std::string& folder) {
    std::uint8_t bytes[16];
    require(::getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes), "permissions",
            "Cannot create a private temporary folder");
    return folder + "." + hex(bytes) + ".tmp";
}

// Makes the folder appear private from its first moment under its name: it
// is made and secured under a temporary name, then renamed into place, so a
// crash in between leaves a stray temporary rather than a folder under the
// real name that inherited a default access list, which every later run
// would refuse. A folder someone else made first is left as it is.
void create_private_folder(const std::string& folder) {
    const std::string temporary = temporary_name(folder);
    require(file_calls().make_directory(AT_FDCWD, temporary.c_str(), 0700) == 0, "permissions",
            "Cannot create a private temporary folder");
    int descriptor = ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool secured =
        descriptor >= 0 && clear_access_list(descriptor) == 0 && file_calls().set_mode(descriptor, 0700) == 0;
    if (descriptor >= 0) ::close(descriptor);
    bool renamed =
        secured && file_calls().rename_exclusive(AT_FDCWD, temporary.c_str(), AT_FDCWD, folder.c_str()) == 0;
    bool made_by_another = secured && !renamed && errno == EEXIST;
    if (!renamed) file_calls().remove_directory(AT_FDCWD, temporary.c_str());
    require(renamed || made_by_another, "permissions", "Cannot create a private temporary folder");
}

}  // namespace

std::filesystem::path user_temporary_directory() {
    const char* configured = std::getenv("TMPDIR");
    if (configured != nullptr && configured[0] == '/' && std::strlen(configured) <= environment_bound &&
        user_private_folder(configured))
        return configured;

    // /tmp is shared, so the user gets a folder of its own below it; one that
    // someone else made under that name first is refused, never used.
    std::string folder = std::string(P_tmpdir) + "/zarnu-" + std::to_string(::geteuid());
    struct stat existing{};
    if (::lstat(folder.c_str(), &existing) != 0) {
        require(errno == ENOENT, "permissions", "Cannot create a private temporary folder");
        create_private_folder(folder);
    }
    require(user_private_folder(folder), "permissions", "The private temporary folder is not private to this user");
    return folder;
}

}  // namespace zarnu::host
