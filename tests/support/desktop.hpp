#pragma once

// Fixtures for tests of path keys, launch documents and shortcuts.

#include <filesystem>
#include <functional>
#include <string>

#include "processes.hpp"

namespace zarnu::testing {

// Points HOME and XDG_DATA_HOME at folders below `folder` for the scope.
class DesktopHome {
public:
    explicit DesktopHome(const std::filesystem::path& folder);

    std::filesystem::path home() const { return home_path_; }
    std::filesystem::path data_home() const { return data_home_path_; }
    std::filesystem::path desktop() const { return home_path_ / "Desktop"; }

private:
    std::filesystem::path home_path_;
    std::filesystem::path data_home_path_;
    ScopedVariable home_;
    ScopedVariable data_home_;
};

// A data folder whose installed bootstrap folder holds bin/zarnu-bootstrap and
// the helper bundle beside it.
struct BootstrapLayout {
    std::filesystem::path data_root;
    std::filesystem::path bootstrap;
    std::filesystem::path helper;
};

// The helper is a copy of `helper_program` when given, else a plain file.
BootstrapLayout make_installation(const std::filesystem::path& data_root, const std::string& helper_program = "");

// Runs body in a forked child with a private mount namespace in which
// `source` is bind-mounted at `target`. Returns the child's status like
// run_in_child, or -1 when this machine refuses the mount.
int run_with_bind_mount(const std::filesystem::path& source, const std::filesystem::path& target,
                        const std::function<void()>& body);

// Changes the working folder for the scope.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::filesystem::path& folder);
    ~ScopedWorkingFolder();
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace zarnu::testing
