/*
 * Gives tests their own home folders, installation layout, working folder and bind mount.
 * Environment variables and the working folder belong to the whole process, so tests that rely on
 * them cannot share it in parallel threads; the mount is confined to a forked child.
 */
#include "desktop.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

// The class declares the paths before the variables, so they are ready when the variables take
// their values. Only the home folder is created here.
DesktopHome::DesktopHome(const fs::path& folder)
    : home_path_(folder / "home"),
      data_home_path_(folder / "xdg-data"),
      home_("HOME", home_path_.string()),
      data_home_("XDG_DATA_HOME", data_home_path_.string()) {
    fs::create_directories(home_path_);
}

BootstrapLayout make_installation(const fs::path& data_root, const std::string& helper_program) {
    BootstrapLayout installation;
    installation.data_root = data_root;
    const fs::path bin = data_root / "native" / "bootstrap" / "bin";
    installation.bootstrap = bin / "zarnu-bootstrap";
    installation.helper = bin / "ZarnuShortcut.app" / "Contents" / "MacOS" / "zarnu-shortcut";
    // Making the deepest folder also makes bin and Contents, which the writes below need.
    fs::create_directories(installation.helper.parent_path());
    write_text(installation.bootstrap, "bootstrap");
    write_text(bin / "ZarnuShortcut.app" / "Contents" / "Info.plist", "<plist/>");
    if (helper_program.empty()) {
        write_text(installation.helper, "helper");
    } else {
        fs::copy_file(helper_program, installation.helper);
        fs::permissions(installation.helper, fs::perms::owner_all);
    }
    return installation;
}

int run_with_bind_mount(const fs::path& source, const fs::path& target, const std::function<void()>& body) {
    int status = run_in_child([&] {
        // Mounts are made private first, so the bind mount does not spread to the parent's
        // namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
        body();
    });
    // 77 marks a refused mount, so the body must not end the child with that status.
    return status == 77 ? -1 : status;
}

ScopedWorkingFolder::ScopedWorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
}

ScopedWorkingFolder::~ScopedWorkingFolder() {
    // The error_code overload keeps a failed return, say to a deleted folder, from throwing out of
    // the destructor.
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

}  // namespace zarnu::testing
