// The sample run's road, as scripts/run-sample.sh walks it, with the programs
// this build made and the initial package it made, copied for the test alone with
// its descriptor remade to name a repository port the system assigned: the sample installer that
// carries its seal installs the package, the launcher's document it made starts the packaged launcher as
// the candidate through the helper and the installed bootstrap, and a game's
// document made by that bootstrap has the launcher install and start the
// game it carries, and a second launcher release that a repository on
// 127.0.0.1 publishes is staged by the launcher and confirmed at the next
// launcher document, the first kept for rollback.
//
// The road is walked by an ordinary user (nobody), who cannot read the
// dependency folder the build linked against: every installed program runs
// with the libraries laid out beside it in the installation, each loaded once.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "app/data_folder/native_install.hpp"
#include "domain/json.hpp"
#include "file_layer.hpp"
#include "package_builder.hpp"
#include "platform/files/private_directories.hpp"
#include "processes.hpp"
#include "program_run.hpp"
#include "reserved_port.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::helper_program;
using testing::ProgramRun;
using testing::TempDir;

#ifdef ZARNU_SAMPLE_PROGRAMS

class SampleRunTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = dir / "home";
    fs::path data = home / "Library" / "Application Support" / "Zarnu";
    fs::path opener = home / ".local" / "share" / "zarnu" / "zarnu-launch-opener";
    fs::path bootstrap = data / "native" / "bootstrap" / "bin" / "zarnu-bootstrap";
    fs::path helper = data / "native" / "bootstrap" / "bin" / "ZarnuShortcut.app" / "Contents" / "MacOS" / "zarnu-shortcut";
    // The user's own: the memory maps the sample programs leave and what the
    // user's reads of the installation answer.
    fs::path maps = dir / "maps";
    fs::path answers = dir / "answers";
    // Held until the repository serves on it, so nothing else takes it meanwhile.
    std::optional<testing::ReservedPort> reserved{std::in_place};
    std::string origin = "https://127.0.0.1:" + std::to_string(reserved->port());
    // The build's package and installer; a test that serves the repository
    // makes its own, naming the port it holds.
    fs::path sample = ZARNU_SAMPLE_DIR;
    int runs = 0;

    void SetUp() override {
        // The user opens each folder on the way to the home, as the core does.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        for (const fs::path& folder : {home, maps, answers}) {
            fs::create_directory(folder);
            ASSERT_EQ(::chown(folder.c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        }
    }

    // A package and its installer for the port this test holds. Only the
    // package descriptor names the repository's address, so the build's
    // package is copied with its origin changed and re-sealed, and the copy of
    // its installer carries the new seal: the archives, the laid-out programs
    // and the repository's keys are the build's own, made by the same script.
    void make_sample() {
        const fs::path built = ZARNU_SAMPLE_DIR;
        sample = dir / "sample";
        fs::create_directory(sample);
        for (const char* part : {"package", "installer", "repository"})
            fs::copy(built / part, sample / part, fs::copy_options::recursive);
        nlohmann::json descriptor =
            parse_json(testing::read_text(sample / "package" / "initial-package.json"), 1 << 20);
        ASSERT_EQ(descriptor.at("origin"), "https://127.0.0.1:" ZARNU_SAMPLE_REPOSITORY_PORT);
        descriptor["origin"] = origin;
        const std::string seal = testing::write_package_descriptor(sample / "package", descriptor);
        testing::write_text(sample / "installer" / "bin" / "initial-package.sha256", seal + "\n");
        // The second launcher release is only read, by the publisher.
        fs::create_directory_symlink(built / "launcher-2", sample / "launcher-2");
    }

    // Without a display: what runs here never shows a message box.
    std::vector<std::string> environment() const {
        std::vector<std::string> entries{"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                         "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                                         "SDL_VIDEO_DRIVER=dummy", "ZARNU_SAMPLE_MAPS=" + maps.string()};
        for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(kept)) entries.push_back(std::string(kept) + "=" + value);
        return entries;
    }

    // As the ordinary user, unless it is the publisher's side.
    std::unique_ptr<ProgramRun> run(const std::string& program, const std::vector<std::string>& arguments,
                                    bool as_user = true, const std::vector<std::string>& extra_environment = {}) {
        const fs::path folder = dir / ("run-" + std::to_string(++runs));
        fs::create_directory(folder);
        std::vector<std::string> entries = environment();
        entries.insert(entries.end(), extra_environment.begin(), extra_environment.end());
        if (!as_user) return std::make_unique<ProgramRun>(program, arguments, entries, folder);
        std::vector<std::string> dropped{"--reuid=" + std::to_string(testing::ordinary_uid()),
                                         "--regid=" + std::to_string(testing::ordinary_gid()), "--clear-groups", "--",
                                         program};
        dropped.insert(dropped.end(), arguments.begin(), arguments.end());
        return std::make_unique<ProgramRun>("/usr/bin/setpriv", dropped, entries, folder);
    }

    // What `read` answers about the installation when the user asks: the
    // folders are the user's, private, and refused to anyone else.
    nlohmann::json as_user(const std::function<nlohmann::json()>& read) {
        const fs::path answer = answers / ("answer-" + std::to_string(++runs));
        const int status = testing::run_as_ordinary_user([&] { testing::write_text(answer, read().dump()); });
        EXPECT_EQ(status, 0);
        return status == 0 ? parse_json(testing::read_text(answer), 1 << 20) : nlohmann::json();
    }

    nlohmann::json installation_status() {
        return as_user([this] { return NativeInstaller::status(data).to_json(); });
    }

    nlohmann::json launcher_record() {
        return as_user([this] { return LauncherStore(data).load().to_json(); });
    }

    // Runs a program to its end, expecting `expected` as its status (the
    // installer refuses with 1); its standard output and error together.
    std::string ended(const std::string& program, const std::vector<std::string>& arguments, int expected) {
        auto program_run = run(program, arguments);
        const int status = program_run->wait(std::chrono::seconds(120));
        const std::string output = program_run->standard_output() + program_run->standard_error();
        EXPECT_EQ(status, expected) << program << ": " << output;
        return output;
    }
    std::string finished(const std::string& program, const std::vector<std::string>& arguments) {
        return ended(program, arguments, 0);
    }
    std::string refused(const std::string& program, const std::vector<std::string>& arguments) {
        return ended(program, arguments, 1);
    }

    // The installer as a user gets it, with its libraries beside it, given
    // the package it carries the seal of.
    std::vector<std::string> installer_arguments(const std::vector<std::string>& options) const {
        std::vector<std::string> arguments{(sample / "package").string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return arguments;
    }
    fs::path installer_program() const { return sample / "installer" / "bin" / "zarnu-installer"; }
    std::string installer(const std::vector<std::string>& options = {}) {
        return finished(installer_program().string(), installer_arguments(options));
    }
    std::string refused_installer(const std::vector<std::string>& options = {}) {
        return refused(installer_program().string(), installer_arguments(options));
    }

    std::string open_document(const fs::path& document) { return finished("/bin/sh", {opener, document}); }

    std::string launcher_line(const std::string& build, const std::string& start, const std::string& arguments) {
        return build + " (gui, " + start + ") started with: --data-dir " + data.string() + arguments + "\n";
    }

    static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // The sample repository serving launcher-2 until the test ends it.
    std::unique_ptr<ProgramRun> publish_second_release() {
        auto publisher = run(helper_program("zarnu-sample-publisher"),
                             {"serve", (sample / "repository").string(), std::to_string(reserved->port()),
                              (sample / "launcher-2").string(), "launcher-2"},
                             false);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!contains(publisher->standard_output(), "serving") && !publisher->poll() &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reserved.reset();
        return publisher;
    }

    // SIGTERM lets the publisher stop the HTTPS server it started.
    static void stop(ProgramRun& publisher) {
        kill(publisher.pid(), SIGTERM);
        EXPECT_EQ(publisher.wait(), 0) << publisher.standard_error();
    }
};

// Each shared library a memory map names, by file name, with the files it
// was mapped from.
std::map<std::string, std::set<std::string>> mapped_libraries(const std::string& memory_map) {
    std::map<std::string, std::set<std::string>> found;
    std::istringstream lines(memory_map);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name.find(".so") != std::string::npos) found[name].insert(path);
    }
    return found;
}

// Every library once, none from the build's dependency folder, and the
// private ones from the installation: each of `shipped` from a file below
// `from`, in a folder named `folder`.
void expect_installed_libraries(const std::string& program, const std::string& memory_map,
                                const std::vector<std::string>& shipped, const fs::path& from,
                                const std::string& folder) {
    SCOPED_TRACE(program);
    const auto libraries = mapped_libraries(memory_map);
    const std::string dependencies = fs::path(ZARNU_OPENSSL_ROOT).parent_path().string() + "/";
    for (const auto& [name, paths] : libraries) {
        EXPECT_EQ(paths.size(), 1u) << name << " is mapped from more than one file";
        for (const std::string& path : paths) EXPECT_FALSE(path.starts_with(dependencies)) << path;
    }
    const std::string root = fs::weakly_canonical(from).string() + "/";
    for (const std::string& name : shipped) {
        const auto found = libraries.find(name);
        ASSERT_NE(found, libraries.end()) << name << " is not loaded:\n" << memory_map;
        const std::string path = *found->second.begin();
        EXPECT_TRUE(path.starts_with(root) && fs::path(path).parent_path().filename() == folder) << path;
    }
}

bool is_elf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string magic(4, '\0');
    in.read(magic.data(), 4);
    return in && magic == "\x7f" "ELF";
}

TEST_F(SampleRunTest, InstallThenTheLauncherAGameAndAnUpdate) {
    ASSERT_NO_FATAL_FAILURE(make_sample());
    const std::string installed = installer();
    const nlohmann::json status = installation_status();
    ASSERT_EQ(status.value("installed", false), true) << installed;
    EXPECT_EQ(status.at("launcher_build"), "launcher-1");
    ASSERT_EQ(status.at("shortcuts").size(), 1u) << installed;
    const fs::path document = status.at("shortcuts").at(0).get<std::string>();
    EXPECT_EQ(document.parent_path(), home / "Desktop");
    // Each line of the progress names what its count is about, so a count
    // never starts over under the same name.
    std::map<std::string, std::uint64_t> counted;
    std::string previous;
    static const std::regex progress_line(R"(^  (.+): (\d+) of (\d+) bytes$)");
    std::istringstream installer_lines(installed);
    for (std::string line; std::getline(installer_lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, progress_line)) continue;
        const std::string subject = match[1];
        const std::uint64_t done = std::stoull(match[2]);
        if (subject == previous) {
            EXPECT_GE(done, counted[subject]) << line << "\n" << installed;
        }
        counted[subject] = done;
        previous = subject;
    }
    for (const char* part : {"bootstrap", "launcher"})
        for (const char* step : {"writing files", "checking files"})
            EXPECT_TRUE(counted.contains(std::string("installing ") + part + ", " + step)) << part << ", " << step
                                                                                            << "\n" << installed;
    const std::size_t result_at = installed.find("Result: "), status_at = installed.find("\nStatus: ");
    ASSERT_TRUE(result_at != std::string::npos && status_at > result_at) << installed;
    const nlohmann::json result = parse_json(installed.substr(result_at + 8, status_at - result_at - 8), 65536);
    EXPECT_EQ(result.at("replaced"), nlohmann::json({"bootstrap", "launcher", "trust"})) << installed;
    EXPECT_EQ(result.at("shortcuts"), nlohmann::json({document.string()})) << installed;
    const auto seeded = launcher_record().at("candidate");
    ASSERT_EQ(seeded.at("build_id"), "launcher-1");

    const std::string first = open_document(document);
    EXPECT_TRUE(contains(first, launcher_line("launcher-1", "candidate start, health reported", ""))) << first;
    const auto confirmed = launcher_record();
    EXPECT_EQ(confirmed.at("active"), seeded);
    EXPECT_TRUE(confirmed.at("candidate").is_null());
    EXPECT_FALSE(fs::exists(data / "launcher" / "start-attempt.json")) << "the launcher confirmed its start";

    const nlohmann::json created = parse_json(
        finished(bootstrap.string(), {"--data-dir", data.string(), "--cli", "self", "shortcut", "create", "--game",
                                      "demo-game"}),
        65536);
    const fs::path game_document = created.at("created").get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(game_document));

    auto game = run("/bin/sh", {opener, game_document});
    ASSERT_EQ(game->wait(std::chrono::seconds(120)), 0) << game->standard_error();
    const std::string output = game->standard_error();
    EXPECT_TRUE(contains(output, launcher_line("launcher-1", "direct start", " --launch demo-game"))) << output;
    EXPECT_TRUE(contains(output, "installed the game demo-game from its payload\n")) << output;
    EXPECT_TRUE(contains(output, "started the game demo-game\n")) << output;
    const std::string folder = (data / "games" / "demo-game" / "versions" / "build-1").string();
    // The game runs detached and may write after the helper ended.
    const std::string ran = "runs in " + folder + " with arguments: none\n";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(game->standard_error(), ran) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(contains(game->standard_error(), ran)) << game->standard_error();

    auto publisher = publish_second_release();
    ASSERT_TRUE(contains(publisher->standard_output(), "serving " + origin + ":")) << publisher->standard_error();
    const std::string staged = finished(bootstrap.string(), {"--data-dir", data.string(), "--gui", "--stage-update"});
    stop(*publisher);
    EXPECT_TRUE(contains(staged, launcher_line("launcher-1", "direct start", " --stage-update"))) << staged;
    for (const char* phase : {"verifying", "downloading", "staging", "activating"})
        EXPECT_TRUE(contains(staged, std::string("staging phase ") + phase + "\n")) << staged;
    const auto candidate = launcher_record().at("candidate");
    ASSERT_FALSE(candidate.is_null()) << staged;
    EXPECT_EQ(candidate.at("build_id"), "launcher-2");
    EXPECT_TRUE(contains(staged, "staged: " + nlohmann::json({{"activated", false},
                                                               {"build_id", "launcher-2"},
                                                               {"manifest_sha256", candidate.at("manifest_sha256")},
                                                               {"staged", true}})
                                                 .dump()))
        << staged;

    const std::string updated = open_document(document);
    EXPECT_TRUE(contains(updated, launcher_line("launcher-2", "candidate start, health reported", ""))) << updated;
    const auto record = launcher_record();
    EXPECT_EQ(record.at("active"), candidate);
    EXPECT_EQ(record.at("rollback"), seeded);
    EXPECT_TRUE(record.at("candidate").is_null());

    // What each sample program mapped, as it left it; the installer is the
    // copy laid out with its libraries, the others run from the installation.
    // The game needs no private library, yet must load none from elsewhere.
    const std::vector<std::string> openssl{"libssl.so.3", "libcrypto.so.3"};
    std::set<std::string> programs;
    for (const auto& entry : fs::directory_iterator(maps)) {
        const std::string name = entry.path().stem().string();
        const std::string program = name.substr(0, name.rfind('-'));
        programs.insert(program);
        const fs::path from = program == "installer" ? sample / "installer"
                              : program == "bootstrap" ? data / "native" / "bootstrap"
                              : program == "game"      ? fs::path(folder)
                                                       : data / "launcher";
        expect_installed_libraries(name, testing::read_text(entry.path()),
                                   program == "game" ? std::vector<std::string>{} : openssl, from, "lib");
    }
    EXPECT_EQ(programs, (std::set<std::string>{"bootstrap", "game", "installer", "launcher"}));
    // Where the loader looks first, for every program and library shipped:
    // only beside itself, never in a folder of the machine that built it.
    std::vector<fs::path> shipped;
    for (const fs::path& root : {data, sample / "installer"})
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && is_elf(entry.path())) shipped.push_back(entry.path());
    EXPECT_TRUE(std::find(shipped.begin(), shipped.end(), fs::path(folder) / "bin" / "demo-game") != shipped.end());
    for (const fs::path& file : shipped) {
        SCOPED_TRACE(file.string());
        const fs::path readelf_folder = dir / ("readelf-" + std::to_string(++runs));
        fs::create_directory(readelf_folder);
        auto entries = testing::dynamic_entries(file, readelf_folder);
        EXPECT_TRUE(entries["RUNPATH"].empty());
        for (const std::string& path : entries["RPATH"])
            for (std::size_t at = 0; at <= path.size();) {
                const std::size_t end = std::min(path.find(':', at), path.size());
                EXPECT_TRUE(path.substr(at, end - at).starts_with("$ORIGIN")) << path;
                at = end + 1;
            }
    }

    // The helper, read while it waits for a document it never gets: once the
    // loader has mapped all it ships, as a map read midway through loading
    // lacks the libraries still to come.
    const std::vector<std::string> helper_libraries{"libssl.so.3", "libcrypto.so.3", "libSDL3.so.0"};
    auto waiting = run(helper.string(), {});
    std::string helper_map;
    const auto helper_limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const fs::path process = "/proc/" + std::to_string(waiting->pid());
    while (!waiting->poll() && std::chrono::steady_clock::now() < helper_limit) {
        std::error_code gone;
        if (fs::read_symlink(process / "exe", gone) == fs::weakly_canonical(helper)) {
            helper_map = testing::read_text(process / "maps");
            const auto loaded = mapped_libraries(helper_map);
            if (std::all_of(helper_libraries.begin(), helper_libraries.end(),
                            [&](const std::string& name) { return loaded.contains(name); })) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(waiting->pid(), SIGKILL);
    waiting->wait();
    expect_installed_libraries("helper", helper_map, helper_libraries, helper.parent_path().parent_path(),
                               "Frameworks");
}

// A fresh installation whose first start comes from the command line: the
// packaged launcher starts as the candidate inside the bootstrap's console
// scope, takes the interrupt channel it is handed as any console launcher
// does, and is confirmed; the next start runs it directly.
TEST_F(SampleRunTest, ACommandLineFirstStartConfirmsTheFirstRelease) {
    installer();
    const auto seeded = launcher_record().at("candidate");
    ASSERT_EQ(seeded.at("build_id"), "launcher-1");
    const auto cli_line = [&](const std::string& start) {
        return "launcher-1 (cli, " + start + ") started with: --data-dir " + data.string() + "\n";
    };

    const std::string first = finished(bootstrap.string(), {"--data-dir", data.string(), "--cli"});
    EXPECT_TRUE(contains(first, cli_line("candidate start, health reported"))) << first;
    const auto record = launcher_record();
    EXPECT_EQ(record.at("active"), seeded) << first;
    EXPECT_TRUE(record.at("candidate").is_null());
    EXPECT_TRUE(record.at("failed_candidate").is_null());

    const std::string next = finished(bootstrap.string(), {"--data-dir", data.string(), "--cli"});
    EXPECT_TRUE(contains(next, cli_line("direct start"))) << next;
}

// Every node below `root`, links not followed, with each file's bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> nodes;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const fs::file_status own = entry.symlink_status();
        nodes[entry.path().lexically_relative(root).string()] =
            fs::is_symlink(own)     ? "link " + fs::read_symlink(entry.path()).string()
            : fs::is_directory(own) ? std::string("folder")
                                    : testing::read_text(entry.path());
    }
    return nodes;
}

TEST_F(SampleRunTest, TheInstallerLeavesAFolderOfTheUsersOwnAlone) {
    ASSERT_EQ(testing::run_as_ordinary_user([this] {
                  fs::create_directories(data / "launcher");
                  fs::create_directories(data / "native" / "src");
                  testing::write_text(data / "launcher" / "main.c", "int main(void) { return 0; }\n");
                  testing::write_text(data / "native" / "src" / "x.c", "int x;\n");
                  testing::write_text(data / "notes.txt", "my notes\n");
                  testing::write_text(data / "report.doc", "my report\n");
              }),
              0);
    const auto before = tree(data);

    const std::string output = refused_installer();
    // It names one of the user's entries.
    const std::string refusal = "zarnu-installer: Choose an empty folder or an earlier Zarnu data folder: " +
                                data.string() + "/";
    EXPECT_TRUE(contains(output, refusal)) << output;
    EXPECT_TRUE(contains(output, " is not this system's; move it out of the folder or choose another folder, then "
                                 "try again (unsafe_path)\n"))
        << output;
    EXPECT_EQ(tree(data), before);
    EXPECT_FALSE(fs::exists(home / "Desktop")) << "no shortcut for a refused install";
}

// A game started through the installed bootstrap holds none of the folder's
// locks; while it runs, neither an uninstall nor a repair may pull its files
// from under it.
TEST_F(SampleRunTest, TheInstallerNeitherRemovesNorRepairsWhileAGameRuns) {
    installer();
    const fs::path hold = dir / "game-runs";
    testing::write_text(hold, "");
    auto started = run(bootstrap.string(), {"--data-dir", data.string(), "--gui", "--game", "demo-game"}, true,
                       {"ZARNU_SAMPLE_GAME_HOLD=" + hold.string()});
    ASSERT_EQ(started->wait(std::chrono::seconds(120)), 0) << started->standard_error();
    // The game writes its line once it runs, perhaps after the bootstrap ended.
    const std::string folder = (data / "games" / "demo-game" / "versions" / "build-1").string();
    const auto said_so_far = [&] { return started->standard_output() + started->standard_error(); };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(said_so_far(), "runs in " + folder) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string said = said_so_far();
    const std::size_t at = said.find("sample game ");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string game = said.substr(at + 12, said.find(' ', at + 12) - at - 12);
    const fs::path image = "/proc/" + game + "/exe";
    ASSERT_TRUE(fs::read_symlink(image).string().starts_with(fs::weakly_canonical(folder).string())) << said;

    // The refusal names the game's process.
    const std::string running =
        "Zarnu or a game from this folder is still running; close it and try again: process " + game + ", ";
    for (const char* option : {"--uninstall", "--repair"}) {
        SCOPED_TRACE(option);
        const std::string output = refused_installer({option});
        EXPECT_TRUE(contains(output, "zarnu-installer: " + running)) << output;
        EXPECT_EQ(installation_status().value("installed", false), true);
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(image, error).string().find(" (deleted)"), std::string::npos);
    }

    // Once the player quits, the uninstall goes through.
    fs::remove(hold);
    const auto still_runs = [&] {
        std::error_code ended;
        return !fs::read_symlink(image, ended).empty();
    };
    const auto quit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (still_runs() && std::chrono::steady_clock::now() < quit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(still_runs()) << "the game did not end";
    const std::string removed = installer({"--uninstall"});
    EXPECT_FALSE(fs::exists(data)) << removed;
}

// Entries that a user's desktop or tools leave in a part the package does not
// have: a folder icon and a link out of the folder. The repair finishes and
// the installed bootstrap starts again.
TEST_F(SampleRunTest, ARepairFinishesOverStrayEntriesAndTheBootstrapStartsAgain) {
    installer();
    const fs::path outside = dir / "hostname";
    testing::write_text(outside, "somewhere\n");
    ASSERT_EQ(testing::run_as_ordinary_user([&] {
                  fs::create_directories(data / "native" / "theme");
                  fs::create_symlink(outside, data / "native" / "theme" / "font.ttf");
                  testing::write_text(data / "native" / "theme" / "Icon\r", "");
              }),
              0);

    installer({"--repair"});
    EXPECT_FALSE(fs::exists(data / "native" / "theme"));
    EXPECT_EQ(testing::read_text(outside), "somewhere\n");
    const nlohmann::json created = parse_json(
        finished(bootstrap.string(), {"--data-dir", data.string(), "--cli", "self", "shortcut", "create", "--game",
                                      "demo-game"}),
        65536);
    EXPECT_TRUE(fs::is_regular_file(created.at("created").get<std::string>())) << created;
}

#endif

}  // namespace
}  // namespace zarnu
