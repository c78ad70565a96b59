/*
 * Tests how a process reads its own arguments, environment and image path, how it turns into
 * another program, and how it has a folder shown by an outside opener. The reading tests mostly
 * call in place and probe the exact limits. A successful replacement would end the test program,
 * so it happens in a forked child, and the new image's report is read back; most refusals run in
 * place and check that the current folder has not moved. The opener tests install a script through
 * a process-wide setting, which is cleared after each test.
 */
#include "platform/processes/process_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "file_layer.hpp"
#include "host/directory_opener.hpp"
#include "platform/processes/child_process.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::helper_program;
using testing::read_report;
using testing::read_text;
using testing::ScopedVariable;
using testing::TempDir;
using testing::write_text;

// The result points into the strings of texts, so that vector must outlive it and stay unchanged
// while the pointers are in use.
std::vector<const char*> pointers_to(const std::vector<std::string>& texts) {
    std::vector<const char*> pointers;
    for (const auto& text : texts) pointers.push_back(text.c_str());
    return pointers;
}

TEST(ProcessArguments, SkipsTheProgramNameAndKeepsTheBytes) {
    // The last entry is not valid UTF-8 and must still come back unchanged, just as the empty
    // argument must not be dropped.
    std::vector<std::string> texts{"program", "", "two words", "\xff\xfe"};
    auto pointers = pointers_to(texts);
    EXPECT_EQ(process_arguments(static_cast<int>(pointers.size()), pointers.data()),
              (std::vector<std::string>{"", "two words", "\xff\xfe"}));
    // A count of 1 covers the program name alone, so the further pointers in the list are not read
    // as arguments.
    EXPECT_TRUE(process_arguments(1, pointers.data()).empty());
}

TEST(ProcessArguments, EnforcesCountAndByteBounds) {
    std::vector<std::string> many(258, "x");
    auto many_pointers = pointers_to(many);
    // The count includes the program name: 257 entries leave 256 arguments, the most accepted, and
    // 258 leave one too many.
    EXPECT_EQ(process_arguments(257, many_pointers.data()).size(), 256u);
    EXPECT_ZARNU_ERROR(process_arguments(258, many_pointers.data()), "argument_limit",
                       "Too many native command arguments");
    EXPECT_ZARNU_ERROR(process_arguments(0, many_pointers.data()), "argument_encoding",
                       "Native command arguments are missing");
    EXPECT_ZARNU_ERROR(process_arguments(2, nullptr), "argument_encoding", "Native command arguments are missing");

    // A null inside the counted range is refused with its own message, apart from a missing list.
    const char* with_null[] = {"program", "fine", nullptr};
    EXPECT_ZARNU_ERROR(process_arguments(3, with_null), "argument_limit", "Native process text is missing");

    // 131072 bytes together are the budget, wherever the bytes sit.
    std::vector<std::string> full{"program", std::string(100000, 'a'), std::string(31072, 'b')};
    auto full_pointers = pointers_to(full);
    // 100000 + 31072 = 131072 uses the budget up exactly, so neither the program name nor the
    // terminating zeros count towards it.
    EXPECT_EQ(process_arguments(3, full_pointers.data()).size(), 2u);
    full.push_back("c");
    // push_back may reallocate the vector and move its strings, so the earlier pointers can dangle
    // and are collected again.
    full_pointers = pointers_to(full);
    EXPECT_ZARNU_ERROR(process_arguments(4, full_pointers.data()), "argument_limit",
                       "Native process text exceeds its byte bound");
}

TEST(ProcessEnvironment, ReadsWithinTheBound) {
    ScopedVariable exact("ZARNU_PROBE_VALUE", std::string(32, 'v'));
    // A value of 32 bytes fits a bound of 32; with 31 the call throws instead of returning a
    // shortened value.
    EXPECT_EQ(process_environment("ZARNU_PROBE_VALUE", 32), std::string(32, 'v'));
    EXPECT_ZARNU_ERROR(process_environment("ZARNU_PROBE_VALUE", 31), "environment_limit",
                       "Native process text exceeds its byte bound");
    EXPECT_EQ(process_environment("HOME", 8192), std::string(getenv("HOME")));

    ScopedVariable empty("ZARNU_PROBE_EMPTY", std::string());
    ScopedVariable unset("ZARNU_PROBE_UNSET", std::nullopt);
    // An empty variable and an unset one give the same result, so a caller cannot tell them apart.
    EXPECT_EQ(process_environment("ZARNU_PROBE_EMPTY", 1), "");
    EXPECT_EQ(process_environment("ZARNU_PROBE_UNSET", 1), "");
}

TEST(ProcessEnvironment, RefusesBadKeysAndBoundsBeforeReading) {
    // The keys fail for a hyphen, for being empty, for having 129 characters, for a space and for
    // bytes outside ASCII.
    for (const std::string& key : {std::string("A-B"), std::string(), std::string(129, 'K'), std::string("A B"),
                                   std::string("\xc3\xa9")}) {
        SCOPED_TRACE(key);
        EXPECT_ZARNU_ERROR(process_environment(key, 8192), "environment_key", "Native environment key is invalid");
    }
    // 128 characters is still a valid key; the empty result only means that no such variable is
    // set.
    EXPECT_EQ(process_environment(std::string(128, 'K'), 8192), "");
    // Refused even for a variable that is not set.
    ScopedVariable unset("ZARNU_PROBE_UNSET", std::nullopt);
    // Accepted bounds run from 1 to 131072. These values lie just outside both ends and at the top
    // of the type, where adding one would wrap to 0.
    for (std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{131073}, UINT64_MAX}) {
        SCOPED_TRACE(bound);
        EXPECT_ZARNU_ERROR(process_environment("ZARNU_PROBE_UNSET", bound), "environment_limit",
                           "Native environment bound is invalid");
    }
    EXPECT_EQ(process_environment("ZARNU_PROBE_UNSET", 131072), "");
}

TEST(CurrentExecutablePath, ResolvesTheLinkItWasStartedThrough) {
    TempDir folder;
    const fs::path links = testing::user_link_folder(folder.path());
    fs::create_symlink(helper_program("image_path"), links / "started-here");
    const fs::path out = folder / "image.txt";
    ASSERT_EQ(testing::run_program((links / "started-here").string(), {out.string()}), 0);
    // The expected text is the resolved target, not the link used to start it. The helper's own
    // path is resolved too, since it may run through links itself.
    EXPECT_EQ(read_text(out), fs::canonical(helper_program("image_path")).string());
}

TEST(CurrentExecutablePath, RefusesAnImageRemovedWhileRunning) {
    TempDir folder;
    const fs::path copy = folder / "image-copy";
    // Working on a copy leaves the real helper in place for other tests.
    fs::copy_file(helper_program("image_path"), copy);
    const fs::path out = folder / "image.txt";
    const fs::path gate = folder / "gate";
    ChildProcess child({.executable = copy, .arguments = {out.string(), gate.string()}, .directory = folder.path()});
    // The copy goes away before the gate file appears, so a helper that holds for the gate looks
    // up its image when the file is already gone.
    fs::remove(copy);
    write_text(gate, "");
    EXPECT_EQ(child.wait(), 4);
    EXPECT_EQ(read_text(out), "launcher_identity");
}

// Holds two separate folders: folder takes the report and the links, and target is where the new
// image has to start. Keeping them apart lets the cwd check show that the folder really changed.
class ReplaceProcessTest : public ::testing::Test {
protected:
    // Runs the replacement in a forked child and returns what the new image reported.
    testing::ProcessReport replace(bool drop_loader, const std::map<std::string, std::string>& overrides) {
        const fs::path report = folder / "report.txt";
        // On success the lambda does not return, because the child has become report_process and
        // status is that program's exit code. Variables set in here stay in the child and leave
        // the test program's environment alone.
        int status = testing::run_in_child([&] {
            setenv("LD_ZARNU_PROBE", "inherited-ld", 1);
            setenv("DYLD_ZARNU_PROBE", "inherited-dyld", 1);
            setenv("ZARNU_LAUNCHER_INTERRUPT_READER", "1:99", 1);
            // The helper takes the report path for itself, so the tests expect just "first" and
            // the empty argument to be reported.
            const std::vector<std::string> arguments{report.string(), "first", ""};
            // The two calls differ in what they do with inherited LD_ and DYLD_ variables:
            // replace_process drops them and exec_process passes them on.
            if (drop_loader)
                replace_process(helper_program("report_process"), arguments, target.path(), overrides);
            else
                exec_process(helper_program("report_process"), arguments, target.path(), overrides);
        });
        EXPECT_EQ(status, 0);
        return read_report(report);
    }

    // Asks for exactly one match, so a variable passed on twice does not count as present.
    static bool has(const std::vector<std::string>& entries, const std::string& entry) {
        return std::count(entries.begin(), entries.end(), entry) == 1;
    }

    TempDir folder;
    TempDir target;
};

TEST_F(ReplaceProcessTest, ReplacementDropsInheritedLoaderVariablesButKeepsOverrides) {
    auto report = replace(true, {{"LD_ZARNU_OVERRIDE", "mine"}, {"ZARNU_PROBE_SET", "yes"}});
    EXPECT_EQ(report.arguments, (std::vector<std::string>{"first", ""}));
    EXPECT_EQ(report.value("cwd"), target.path().string());
    EXPECT_FALSE(has(report.environment, "LD_ZARNU_PROBE=inherited-ld"));
    EXPECT_FALSE(has(report.environment, "DYLD_ZARNU_PROBE=inherited-dyld"));
    // Without two entries, size() - 2 below would wrap to a huge index.
    ASSERT_GE(report.environment.size(), 2u);
    // Overrides stand at the end in the map's key order. This one starts with LD_ and survives,
    // because dropping applies to inherited variables alone.
    EXPECT_EQ(report.environment[report.environment.size() - 2], "LD_ZARNU_OVERRIDE=mine");
    EXPECT_EQ(report.environment.back(), "ZARNU_PROBE_SET=yes");
    for (const auto& entry : report.environment) EXPECT_FALSE(entry.starts_with("ZARNU_LAUNCHER_INTERRUPT_READER="));
}

TEST_F(ReplaceProcessTest, ExecKeepsInheritedLoaderVariables) {
    auto report = replace(false, {{"LD_ZARNU_PROBE", "overridden"}});
    EXPECT_TRUE(has(report.environment, "DYLD_ZARNU_PROBE=inherited-dyld"));
    // An override replaces the inherited value; two entries of the same name would leave it open
    // which one the program sees.
    EXPECT_FALSE(has(report.environment, "LD_ZARNU_PROBE=inherited-ld"));
    EXPECT_EQ(report.environment.back(), "LD_ZARNU_PROBE=overridden");
    for (const auto& entry : report.environment) EXPECT_FALSE(entry.starts_with("ZARNU_LAUNCHER_INTERRUPT_READER="));
}

TEST_F(ReplaceProcessTest, RefusesBadRequestsWithoutChangingAnything) {
    const fs::path links = testing::user_link_folder(folder.path());
    fs::create_symlink(helper_program("report_process"), links / "program");
    fs::create_directory_symlink(target.path(), links / "folder");
    const fs::path program = helper_program("report_process");
    // Eight arguments of 4096 bytes make 32768, and the "b" makes 32769. Each is short enough by
    // itself, so only the sum can be refused.
    std::vector<std::string> over_total(8, std::string(4096, 'a'));
    over_total.push_back("b");

    struct Case {
        const char* name;
        fs::path executable;
        std::vector<std::string> arguments;
        fs::path directory;
        // A map hands its entries over in key order, so ZARNU_LAUNCHER_INTERRUPT_READER is met
        // before ZZ= in the last case, however they are written.
        std::map<std::string, std::string> environment;
        const char* code;
        const char* message;
    };
    // The NUL case gives its length explicitly, since the literal would otherwise end after "a".
    // Program start takes C strings, so such an argument would arrive cut short.
    const std::vector<Case> cases{
        {"relative executable", "report_process", {}, target.path(), {}, "process_start",
         "Replacement image or directory is unavailable"},
        {"linked executable", links / "program", {}, target.path(), {}, "process_start",
         "Replacement image or directory is unavailable"},
        {"linked folder", program, {}, links / "folder", {}, "process_start",
         "Replacement image or directory is unavailable"},
        {"missing folder", program, {}, folder / "absent", {}, "process_start",
         "Replacement image or directory is unavailable"},
        {"65 arguments", program, std::vector<std::string>(65, "x"), target.path(), {}, "argument_limit",
         "Too many replacement arguments"},
        {"argument with NUL", program, {std::string("a\0b", 3)}, target.path(), {}, "argument_limit",
         "Invalid maintenance argument"},
        {"argument of 4097 bytes", program, {std::string(4097, 'a')}, target.path(), {}, "argument_limit",
         "Invalid maintenance argument"},
        {"32769 bytes in all", program, over_total, target.path(), {}, "argument_limit",
         "Maintenance arguments exceed their bound"},
        {"override name with =", program, {}, target.path(), {{"A=B", "x"}}, "argument_encoding",
         "Invalid maintenance environment"},
        {"interrupt override", program, {}, target.path(), {{"ZARNU_LAUNCHER_INTERRUPT_READER", "1:5"}},
         "process_control", "Maintenance cannot inherit launcher interrupt authority"},
        // Each override passes both rules before the next is looked at.
        {"interrupt override before a bad one", program, {}, target.path(),
         {{"ZARNU_LAUNCHER_INTERRUPT_READER", "1:5"}, {"ZZ=", "x"}}, "process_control",
         "Maintenance cannot inherit launcher interrupt authority"},
    };
    const fs::path before = fs::current_path();
    // The calls run in the test program itself, so a request has to be refused before the folder
    // changes or the image is replaced.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_ZARNU_ERROR(replace_process(test.executable, test.arguments, test.directory, test.environment),
                           test.code, test.message);
        EXPECT_EQ(fs::current_path(), before);
    }
}

TEST_F(ReplaceProcessTest, FailedExecKeepsThisProcessAndItsFolder) {
    const fs::path unexecutable = folder / "not-executable";
    write_text(unexecutable, "#!/bin/sh\nexit 0\n");
    // Without an execute bit the exec fails with EACCES, which is 13, even for root. The request
    // therefore gets past the checks and fails at the last step.
    fs::permissions(unexecutable, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path before = fs::current_path();
    // If both folders were the same, the final comparison could not show that the old one was
    // restored.
    ASSERT_NE(before, target.path());
    EXPECT_ZARNU_ERROR(exec_process(unexecutable, {}, target.path(), {}), "process_start",
                       "Cannot replace this process (native error 13)");
    EXPECT_EQ(fs::current_path(), before);
}

TEST_F(ReplaceProcessTest, UnenterableFolderFailsBeforeTheExec) {
    // An ordinary user may see the folder but not enter it.
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const fs::path locked = folder / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_all);
    // The exit codes tell the outcomes apart: 0 is the expected error, 50 a failed setup, 51 a
    // different error or folder, and 52 a call that returned without throwing.
    int status = testing::run_as_ordinary_user([&] {
        if (chdir("/") != 0) _exit(50);
        try {
            replace_process("/usr/bin/true", {}, locked, {});
        } catch (const Error& error) {
            bool expected = error.code == "process_start" &&
                            std::string(error.what()) == "Cannot enter the external maintenance runtime" &&
                            fs::current_path() == "/";
            _exit(expected ? 0 : 51);
        }
        _exit(52);
    });
    EXPECT_EQ(status, 0);
}

class OpenDirectoryTest : public ::testing::Test {
protected:
    // The setting belongs to the whole process, so a path left behind would point the next test at
    // a script in a deleted folder.
    void TearDown() override { host::set_directory_opener_for_testing(std::nullopt); }

    // An opener that records the folder it was asked to show and exits with `status`.
    void use_opener(int status) {
        const fs::path script = folder / ("opener-" + std::to_string(status));
        // printf writes the path without a newline, so the marker can be compared exactly. The
        // echo gives the script some standard output whose destination can be checked.
        write_text(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.string() + "'\necho opener-output\nexit " +
                               std::to_string(status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
        host::set_directory_opener_for_testing(script.string());
    }

    TempDir folder;
    // Must stay below folder, because members are initialised in order of declaration and this one
    // is built from folder.
    fs::path marker = folder / "opened.txt";
};

TEST_F(OpenDirectoryTest, ShowsAFolderThroughTheOpener) {
    use_opener(0);
    const fs::path err = folder / "err.txt";
    const fs::path out = folder / "out.txt";
    // Redirecting descriptors 1 and 2 would silence the test program itself, so it is done in a
    // forked child; 40 reports a failed setup.
    int status = testing::run_in_child([&] {
        int out_file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_file < 0 || err_file < 0 || dup2(out_file, 1) < 0 || dup2(err_file, 2) < 0) _exit(40);
        open_directory(folder.path());
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_text(marker), folder.path().string());
    // The opener's output goes to standard error.
    EXPECT_EQ(read_text(out), "");
    EXPECT_EQ(read_text(err), "opener-output\n");
}

TEST_F(OpenDirectoryTest, ReportsAFailingOrMissingOpener) {
    use_opener(7);
    EXPECT_ZARNU_ERROR(open_directory(folder.path()), "desktop_unavailable", "Native directory opening failed");
    // The marker proves that the script did run, so the error comes from its exit status 7 and not
    // from a failed start.
    EXPECT_TRUE(fs::exists(marker));

    host::set_directory_opener_for_testing((folder / "no-such-opener").string());
    EXPECT_ZARNU_ERROR(open_directory(folder.path()), "desktop_unavailable", "No native directory opener is available");
}

TEST_F(OpenDirectoryTest, RefusesWhatIsNoPlainFolderWithoutStartingTheOpener) {
    use_opener(0);
    const fs::path links = testing::user_link_folder(folder.path());
    fs::create_directory_symlink(folder.path(), links / "folder");
    write_text(folder / "file", "");
    // The link leads to a real folder and is refused all the same, because the path itself has to
    // be a plain folder.
    for (const fs::path& path : {fs::path(folder / "file"), fs::path(links / "folder"), fs::path("relative"),
                                 fs::path(folder / "absent")}) {
        SCOPED_TRACE(path.string());
        EXPECT_ZARNU_ERROR(open_directory(path), "location_unavailable", "Local directory is unavailable");
    }
    // use_opener installed a working script, so a missing marker means that none of the four calls
    // reached it.
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace zarnu
