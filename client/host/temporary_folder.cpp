#include "host/temporary_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "domain/error.hpp"
#include "host/access_list.hpp"
#include "host/file_calls.hpp"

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

}  // namespace

std::filesystem::path user_temporary_directory() {
    const char* configured = std::getenv("TMPDIR");
    if (configured != nullptr && configured[0] == '/' && std::strlen(configured) <= environment_bound &&
        user_private_folder(configured))
        return configured;

    // /tmp is shared, so the user gets a folder of its own below it; one that
    // someone else made under that name first is refused, never used.
    std::string folder = std::string(P_tmpdir) + "/zarnu-" + std::to_string(::geteuid());
    if (file_calls().make_directory(AT_FDCWD, folder.c_str(), 0700) == 0) {
        // A new folder may have inherited a default list or lost bits to the umask.
        int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        bool secured = descriptor >= 0 && clear_access_list(descriptor) == 0 && file_calls().set_mode(descriptor, 0700) == 0;
        if (descriptor >= 0) ::close(descriptor);
        require(secured, "permissions", "Cannot create a private temporary folder");
    } else if (errno != EEXIST) {
        throw Error("permissions", "Cannot create a private temporary folder");
    }
    require(user_private_folder(folder), "permissions", "The private temporary folder is not private to this user");
    return folder;
}

}  // namespace zarnu::host
