// The launch-document helper as it ships: scripts/lay-out-helper-bundle.sh
// puts it in ZarnuShortcut.app with the private libraries it needs in
// Contents/Frameworks, found through an $ORIGIN-relative DT_RPATH, so that it
// starts for a user who cannot read the dependency folder the build used.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_layer.hpp"
#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

const std::vector<std::string> shipped_libraries{"libSDL3.so.0", "libcrypto.so.3", "libssl.so.3"};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

class HelperBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ordinary user must reach the laid-out bundle.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    }

    fs::path run_folder() {
        const fs::path folder = dir_ / ("run-" + std::to_string(++runs_));
        fs::create_directory(folder);
        return folder;
    }

    std::map<std::string, std::vector<std::string>> dynamic_entries(const fs::path& file) {
        return testing::dynamic_entries(file, run_folder());
    }

    // The folders the build's helper finds its private libraries in.
    std::vector<std::string> private_folders() {
        std::vector<std::string> folders;
        auto entries = dynamic_entries(ZARNU_SHORTCUT_BINARY);
        for (const std::string& path : entries["RPATH"])
            for (const std::string& folder : split(path, ':')) folders.push_back(folder);
        return folders;
    }

    fs::path lay_out() {
        ProgramRun script("/bin/bash",
                          {std::string(ZARNU_SOURCE_DIR) + "/scripts/lay-out-helper-bundle.sh", ZARNU_SHORTCUT_BINARY,
                           (dir_ / "shipped").string()},
                          {"PATH=/usr/bin:/bin"}, run_folder());
        EXPECT_EQ(script.wait(), 0) << script.standard_error();
        return dir_ / "shipped" / "ZarnuShortcut.app";
    }

    TempDir dir_;
    int runs_ = 0;
};

TEST_F(HelperBundleTest, ShipsThePrivateLibrariesAndFindsThemBesideItself) {
    const std::vector<std::string> folders = private_folders();
    ASSERT_FALSE(folders.empty()) << "the build's helper carries no DT_RPATH into the private dependency folder";
    const fs::path bundle = lay_out();
    const fs::path helper = bundle / "Contents" / "MacOS" / "zarnu-shortcut";
    const fs::path frameworks = bundle / "Contents" / "Frameworks";

    EXPECT_EQ(testing::folder_names(frameworks), shipped_libraries);
    auto entries = dynamic_entries(helper);
    for (const std::string& library : shipped_libraries)
        EXPECT_NE(std::find(entries["NEEDED"].begin(), entries["NEEDED"].end(), library), entries["NEEDED"].end())
            << library;
    // A DT_RPATH, unlike a DT_RUNPATH, also serves the libraries the helper
    // loads from the system, so they bind to the shipped OpenSSL too.
    EXPECT_EQ(entries["RPATH"], std::vector<std::string>{"$ORIGIN/../Frameworks"});
    EXPECT_TRUE(entries["RUNPATH"].empty());
    for (const std::string& library : shipped_libraries) {
        SCOPED_TRACE(library);
        auto library_entries = dynamic_entries(frameworks / library);
        EXPECT_TRUE(library_entries["RUNPATH"].empty());
        for (const std::string& path : library_entries["RPATH"]) EXPECT_EQ(path, "$ORIGIN");
    }
}

// As an ordinary user for whom the build's dependency folder does not exist
// (an empty volume over it) or, where mounts are refused, cannot be read.
TEST_F(HelperBundleTest, StartsForAnOrdinaryUserWhoCannotReadTheDependencyFolder) {
    const std::vector<std::string> folders = private_folders();
    ASSERT_FALSE(folders.empty());
    // The folder that holds them all: the dependency folder.
    fs::path shared = folders.front();
    for (const std::string& folder : folders)
        while (!fs::path(folder).string().starts_with(shared.string() + "/") && shared != shared.root_path())
            shared = shared.parent_path();
    ASSERT_NE(shared, shared.root_path()) << "the private folders share no folder but /";

    const fs::path helper = lay_out() / "Contents" / "MacOS" / "zarnu-shortcut";
    const fs::path errors_path = run_folder() / "stderr";
    const int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errors, 0);
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LD_DEBUG=libs"};
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(kept)) environment.push_back(std::string(kept) + "=" + value);

    const auto start = [&] {
        const passwd* nobody = ::getpwnam("nobody");
        testing::child_check(nobody != nullptr, "no user nobody");
        testing::child_check(::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
                                 ::setuid(nobody->pw_uid) == 0,
                             "cannot become nobody");
        for (const std::string& folder : folders)
            testing::child_check(::access(folder.c_str(), F_OK) != 0, folder + " is within the ordinary user's reach");
        std::vector<std::string> texts{helper.string(), "--data-dir"};
        std::vector<char*> arguments;
        for (std::string& text : texts) arguments.push_back(text.data());
        arguments.push_back(nullptr);
        std::vector<char*> variables;
        for (std::string& text : environment) variables.push_back(text.data());
        variables.push_back(nullptr);
        testing::child_check(::dup2(errors, STDERR_FILENO) == STDERR_FILENO, "cannot redirect standard error");
        ::execve(helper.c_str(), arguments.data(), variables.data());
        _exit(127);
    };
    int status = testing::run_with_tmpfs(shared, 1 << 20, start);
    if (status == -1) status = testing::run_in_child(start);
    ::close(errors);

    // The loader's lines start with the process id; the rest is the helper's.
    std::string said;
    std::vector<std::string> initialised;
    static const std::regex loader_line(R"(^\s*\d+:\s?(.*)$)");
    for (const std::string& line : split(testing::read_text(errors_path), '\n')) {
        std::smatch match;
        if (!std::regex_match(line, match, loader_line)) {
            said += line + "\n";
        } else if (const std::string what = match[1]; what.starts_with("calling init: ")) {
            initialised.push_back(what.substr(std::string("calling init: ").size()));
        }
    }
    EXPECT_EQ(status, 2) << testing::read_text(errors_path);
    EXPECT_EQ(said, "zarnu-shortcut: Open a Zarnu launch document with this helper.\n");
    // Each shipped library once, from the bundle, and no other copy of it.
    for (const std::string& library : shipped_libraries) {
        SCOPED_TRACE(library);
        std::vector<fs::path> loaded;
        for (const std::string& path : initialised)
            if (fs::path(path).filename() == library) loaded.push_back(fs::weakly_canonical(path));
        EXPECT_EQ(loaded, std::vector<fs::path>{fs::weakly_canonical(helper.parent_path() / ".." / "Frameworks" / library)});
    }
}

}  // namespace
}  // namespace zarnu
