/*
 * Registers a document handler inside a temporary data home and checks the opener script, the
 * desktop entry and the MIME package that result. Desktop entries are decoded back into arguments,
 * and the opener is then run through the shell as a desktop would run it. The installed helper is
 * a probe program that reports what it received in a file, so a test can follow documents from the
 * command line to the helper. The fixture sets the environment that decides where all of this
 * lands, and a test must register before it can run the opener.
 */
#include "platform/desktop/document_handler_registration.hpp"

#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "host/launch_document_requests.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;

// Reads the arguments of a desktop entry's Exec key the way a desktop does:
// first the string escapes of the entry file, then literal percent signs,
// then the quoting of the key.
std::vector<std::string> exec_arguments(const std::string& entry) {
    std::istringstream lines(entry);
    std::string line;
    // With several Exec lines the last one wins, and with none the result is an empty list.
    std::string value;
    while (std::getline(lines, line))
        if (line.starts_with("Exec=")) value = line.substr(5);
    std::string unescaped;
    for (std::size_t index = 0; index < value.size(); ++index) {
        // A doubled backslash or percent sign shrinks to one, so "100%%" becomes "100%". A single
        // percent sign stays, which lets the field code "%F" come through unchanged.
        const bool doubled = index + 1 < value.size() && value[index + 1] == value[index];
        if ((value[index] == '\\' || value[index] == '%') && doubled) ++index;
        unescaped += value[index];
    }
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    bool started = false;
    for (std::size_t index = 0; index < unescaped.size(); ++index) {
        char c = unescaped[index];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, so an escaped quote does
            // not end the argument.
            if (c == '\\') c = unescaped[++index];
            else if (c == '"') {
                quoted = false;
                continue;
            }
            current += c;
        } else if (c == '"') {
            // Setting started at the opening quote keeps an empty quoted argument, which would
            // otherwise vanish for having no characters.
            quoted = started = true;
        } else if (c == ' ') {
            // Several spaces in a row add no empty arguments, because started is false after the
            // first one.
            if (started) arguments.push_back(current);
            current.clear();
            started = false;
        } else {
            current += c;
            started = true;
        }
    }
    if (started) arguments.push_back(current);
    return arguments;
}

// The count of -1 can't be mistaken for a report of zero arguments.
struct Probe {
    int arguments = -1;
    bool set = false;
    std::string documents;
};

Probe read_probe(const fs::path& file) {
    const std::string text = read_text(file);
    std::istringstream in(text);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    Probe probe;
    probe.arguments = std::stoi(first.substr(first.find('=') + 1));
    probe.set = second == "set";
    // The rest is cut from the whole text rather than read by line, so newlines within the
    // documents survive. The 2 stands for the newlines that getline removed after the first two
    // lines.
    probe.documents = text.substr(first.size() + second.size() + 2);
    return probe;
}

// Members are initialised in the order they are declared, so temp has to stay first: the other
// paths are built from it.
class DocumentHandler : public ::testing::Test {
protected:
    TempDir temp;
    // A data home whose name needs every kind of quoting the files use.
    fs::path data_home = temp / "data home $HOME `x` \"q\" 'a' \\b 100%";
    ScopedVariable home{"HOME", (temp / "home").string()};
    ScopedVariable xdg{"XDG_DATA_HOME", data_home.string()};
    BootstrapLayout installation = make_installation(temp / "data", helper_program("launch_request_probe"));
    ScopedVariable probe_output{"ZARNU_PROBE_OUTPUT", (temp / "probe").string()};
};

TEST_F(DocumentHandler, FilesLieUnderTheDataHome) {
    auto files = document_handler_files();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->opener, data_home / "zarnu" / "zarnu-launch-opener");
    EXPECT_EQ(files->desktop_entry, data_home / "applications" / "zarnu-launch-document.desktop");
    EXPECT_EQ(files->mime_package, data_home / "mime" / "packages" / "zarnu-launch.xml");

    // An unset, empty or relative XDG_DATA_HOME falls back to HOME.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("relative/share")}) {
        ScopedVariable other("XDG_DATA_HOME", value);
        files = document_handler_files();
        ASSERT_TRUE(files);
        EXPECT_EQ(files->desktop_entry, temp / "home" / ".local" / "share" / "applications" /
                                            "zarnu-launch-document.desktop");
    }
    // HOME is not read while XDG_DATA_HOME names the data home.
    {
        // This HOME is far longer than a usable path, so a lookup that depended on it would be
        // likely to show.
        ScopedVariable long_home("HOME", "/" + std::string(10000, 'h'));
        files = document_handler_files();
        ASSERT_TRUE(files);
        EXPECT_EQ(files->opener, data_home / "zarnu" / "zarnu-launch-opener");
    }
    ScopedVariable no_data_home("XDG_DATA_HOME", std::nullopt);
    ScopedVariable no_home("HOME", "");
    // Without any data home the lookup gives an empty result and registration returns false;
    // neither is expected to throw.
    EXPECT_FALSE(document_handler_files());
    EXPECT_FALSE(register_document_handler(installation.helper));
}

TEST_F(DocumentHandler, TheRegisteredOpenerHandsDocumentsToTheHelper) {
    ASSERT_TRUE(register_document_handler(installation.helper));
    const auto files = document_handler_files();
    const std::string entry = read_text(files->desktop_entry);
    // The newlines on both sides prove that this is a whole line, with no other type in the list.
    EXPECT_NE(entry.find("\nMimeType=application/x-zarnu-launch;\n"), std::string::npos) << entry;
    EXPECT_NE(read_text(files->mime_package).find("<glob pattern=\"*.zarnu-launch\"/>"), std::string::npos);

    const std::vector<std::string> command = exec_arguments(entry);
    ASSERT_EQ(command.size(), 3u) << entry;
    EXPECT_EQ(command[0], "/bin/sh");
    EXPECT_EQ(command[1], files->opener.string());
    // A desktop replaces this field code with the chosen files. The test does that by hand below,
    // passing two documents in its place.
    EXPECT_EQ(command[2], "%F");

    const std::vector<std::string> documents = {(temp / "one.zarnu-launch").string(),
                                                (temp / "a b 'c' $d \\e.zarnu-launch").string()};
    ASSERT_EQ(run_program(command[0], {command[1], documents[0], documents[1]}), 0);
    const Probe probe = read_probe(temp / "probe");
    // The helper gets no command line arguments at all; the documents reach it through the
    // environment.
    EXPECT_EQ(probe.arguments, 0);
    ASSERT_TRUE(probe.set);
    EXPECT_EQ(host::decode_launch_documents(probe.documents), documents);
}

TEST_F(DocumentHandler, PathsThatQuotingCannotCarryRegisterNothing) {
    // Three names hold control characters, and the last ends in 0xC3, which opens a two-byte UTF-8
    // sequence that never finishes.
    for (const std::string& name : {std::string("line\nbreak"), std::string("tab\tstop"), std::string("del\x7F"),
                                    std::string("cut \xC3")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(register_document_handler(temp / name / "zarnu-shortcut"));
        // Refusal must come before the first write, so not even the data home directory may
        // appear.
        EXPECT_FALSE(fs::exists(data_home));
    }
    // Here the helper path is fine and the data home itself holds the newline, so both paths need
    // the check.
    ScopedVariable odd_home("XDG_DATA_HOME", (temp / "odd\nhome").string());
    EXPECT_FALSE(register_document_handler(installation.helper));
    EXPECT_FALSE(fs::exists(temp / "odd\nhome"));
}

TEST_F(DocumentHandler, TheOpenerRefusesWhatTheVariableCannotCarry) {
    ASSERT_TRUE(register_document_handler(installation.helper));
    const std::string opener = document_handler_files()->opener.string();
    EXPECT_EQ(run_program("/bin/sh", {opener, "/a\nb.zarnu-launch"}), 2);
    EXPECT_EQ(run_program("/bin/sh", {opener, ""}), 2);
    std::vector<std::string> too_many{opener};
    // The loop runs up to and including the limit, which gives one document too many.
    for (std::size_t count = 0; count <= host::launch_documents_count; ++count) too_many.push_back("/d.zarnu-launch");
    EXPECT_EQ(run_program("/bin/sh", too_many), 2);
    std::vector<std::string> too_long{opener};
    // Each path has 4095 characters, so 17 of them make 69615 and 16 make 65520. With one more
    // byte counted per path, 16 come to 65536.
    for (int count = 0; count < 17; ++count) too_long.push_back("/" + std::string(4094, 'p'));
    EXPECT_EQ(run_program("/bin/sh", too_long), 2);
    // None of the four refused runs may have started the helper. This has to be checked before the
    // run below, which does write the probe file.
    EXPECT_FALSE(fs::exists(temp / "probe"));

    // Exactly at the bound the helper still starts.
    too_long.pop_back();
    EXPECT_EQ(run_program("/bin/sh", too_long), 0);
    EXPECT_EQ(host::decode_launch_documents(read_probe(temp / "probe").documents).size(), 16u);
}

TEST_F(DocumentHandler, ALaterRegistrationReplacesTheHelper) {
    BootstrapLayout other = make_installation(temp / "other", helper_program("launch_request_probe"));
    ASSERT_TRUE(register_document_handler(installation.helper));
    ASSERT_TRUE(register_document_handler(other.helper));
    const std::string opener = read_text(document_handler_files()->opener);
    // Both registrations write to the same opener because the data home is shared, so the old
    // helper path must be gone and not merely followed by the new one.
    EXPECT_EQ(opener.find(installation.helper.string()), std::string::npos);
    EXPECT_NE(opener.find(other.helper.string()), std::string::npos);
}

TEST_F(DocumentHandler, TheMimeDatabaseLearnsTheType) {
    if (!fs::exists("/usr/bin/update-mime-database")) GTEST_SKIP() << "no MIME database tool here";
    ASSERT_TRUE(register_document_handler(installation.helper));
    // The globs2 file is produced by update-mime-database from the packages, so the test is
    // skipped without that tool. Its lines begin with a weight, which the search leaves out.
    EXPECT_NE(read_text(data_home / "mime" / "globs2").find("application/x-zarnu-launch:*.zarnu-launch"),
              std::string::npos);
}

}  // namespace
}  // namespace zarnu::testing
