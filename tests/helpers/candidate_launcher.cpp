// A launcher version for the tests of the candidate start: its bytes are the
// entry points of a real launcher archive, and it acts as its words say:
//
//   --data-dir DATA behaviour=B interface=cli|gui build=ID folder=F [exit=N] [child=PROGRAM] [role=R]
//
// Behaviours:
//   good        attaches ("cli" inside the console scope with the inherited
//               reader), reports health (twice), runs `child` (report_process) once,
//               drops its runtime and stays until told;
//   crash       attaches, then dies by SIGKILL before reporting health;
//   hang        attaches and never reports;
//   late        attaches only once F/go exists, then reports health;
//   other-pid, pid-text, extra-key
//               attaches and writes a health record of its own that is wrong
//               in that one way;
//   no-console  a "cli" launcher that attaches and reports without the console scope;
//   lease-less  writes an acknowledgement and a health record itself, never attaching;
//   report-abort, report-exit
//               write both documents as lease-less does, then end: by
//               SIGABRT, or with status N, `linger` ms (default 0) after
//               the report. Holding no lease, they are judged by how they
//               ended, never confirmed while they still run;
//   held-crash  attaches, reports health holding both leases, as good does,
//               then dies by SIGABRT `crash_after` ms (default 0) after the
//               report; with spoil_record=1 it first writes a torn store
//               record over DATA/launcher/installation.json;
//   forking     attaches, forks a grandchild that writes F/grandchild.pid
//               and sleeps on with the leases it inherited, then writes a
//               health record of another process, as other-pid does;
//   garbage     attaches and writes a health record that is no JSON;
//   fifo        attaches and makes its health record a FIFO;
//   helper      attaches as a native helper of role R;
//   interrupted a "cli" launcher that attaches, waits for Ctrl+C to reach it
//               through the inherited channel, writes F/interrupted, then acts as good.
//
// Started through the bootstrap's console entry it can be given only command
// words the grammar accepts, so its own words may also come in
// ZARNU_TEST_LAUNCHER_WORDS, separated by spaces. A word KEY@BUILD=V counts
// only for the build BUILD; without "build=" the build is the one its
// version's notes file (share/notes.txt in its working folder) names, so the
// versions of one store can be told to act differently.
//
// Maintenance behaviours, which write F/maintenance.report (the outcome, and
// for the hand-off each phase its wake-up saw and on which thread):
//   cli-maintenance  calls run_cli_maintenance with the words after "--";
//   gui-prepare      calls prepare_gui_maintenance, then holds the runtime
//                    until F/release exists;
//   handoff          drives MaintenanceHandoff::start to its end;
//   handoff-destroy  starts the hand-off, writes F/started, destroys the
//                    hand-off and then writes F/destroyed.
//
// It writes F/attach.report (pid, whether a start was pending before and
// after attaching, the outcome and its message, then its arguments and environment) and
// F/health.report (the outcome of reporting), F/dropped once its runtime is
// gone, and stays until F/release exists; then it exits with N (default 0).

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/store/store_candidate_start.hpp"
#include "app/maintenance/maintenance_handoff.hpp"
#include "app/maintenance/maintenance_preparation.hpp"
#include "app/store/launcher_runtime.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/running_image_guards.hpp"
#include "domain/error.hpp"
#include "platform/files/files.hpp"
#include "platform/processes/child_process.hpp"
#include "platform/processes/interrupts.hpp"
#include "platform/processes/process_image.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Words {
    fs::path data;
    std::map<std::string, std::string> values;
    std::vector<std::string> command;  // the words after "--"

    std::string get(const std::string& key, const std::string& fallback = "") const {
        auto found = values.find(key + "@" + build);
        if (found == values.end()) found = values.find(key);
        return found == values.end() ? fallback : found->second;
    }

    std::string build;
};

void add_word(Words& words, const std::string& word) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) words.values[word.substr(0, equals)] = word.substr(equals + 1);
}

void add_environment_words(Words& words) {
    const char* listed = std::getenv("ZARNU_TEST_LAUNCHER_WORDS");
    std::istringstream lines(listed ? listed : "");
    for (std::string word; lines >> word;) add_word(words, word);
}

// "launcher BUILD" in the version's notes file.
std::string build_from_notes() {
    std::ifstream notes("share/notes.txt");
    std::string word;
    std::string build;
    notes >> word >> build;
    return build;
}

Words read_words(int argc, char** argv) {
    Words words;
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        if (word == "--") {
            words.command.assign(argv + index + 1, argv + argc);
            break;
        }
        if (word == "--data-dir" && index + 1 < argc) {
            words.data = argv[++index];
            continue;
        }
        add_word(words, word);
    }
    add_environment_words(words);
    const auto build = words.values.find("build");
    words.build = build != words.values.end() ? build->second : build_from_notes();
    return words;
}

// Written whole through a rename, so the test never reads half a report.
void write_report(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, path);
}

void wait_for(const fs::path& path) {
    while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string environment_lines() {
    std::string lines;
    for (char** entry = environ; *entry; ++entry) lines += "env=" + std::string(*entry) + "\n";
    return lines;
}

// Runs `step`, and answers "outcome=..." with the code and sentence of an
// Error; other exceptions count as "?".
std::string outcome_of(const std::function<std::string()>& step) {
    try {
        return "outcome=" + step() + "\n";
    } catch (const zarnu::Error& error) {
        return "outcome=" + error.code + "\nmessage=" + error.what() + "\n";
    } catch (const std::exception& error) {
        return "outcome=?\nmessage=" + std::string(error.what()) + "\n";
    }
}

// The attempt as the bootstrap handed it over, read before attaching clears it.
nlohmann::json handed_attempt() {
    return {{"nonce", zarnu::process_environment(zarnu::startup_nonce_variable, 8192)},
            {"reference",
             {{"build_id", zarnu::process_environment(zarnu::startup_build_variable, 8192)},
              {"manifest_sha256", zarnu::process_environment(zarnu::startup_manifest_variable, 8192)}}}};
}

// A health record this launcher writes itself, wrong in the way `behaviour` says.
void write_own_health(const Words& words, const nlohmann::json& attempt, const std::string& behaviour) {
    const zarnu::LauncherStore store(words.data);
    const auto manifest = store.manifest(attempt.at("reference"));
    const auto pid = static_cast<std::uint64_t>(getpid());
    const auto interface = words.get("interface");
    auto record = manifest.startup_health(attempt, pid, interface, interface == "cli");
    if (behaviour == "other-pid" || behaviour == "forking") record["pid"] = pid + 1;
    if (behaviour == "pid-text") record["pid"] = std::to_string(pid);
    if (behaviour == "extra-key") record["ready_at"] = 1;
    zarnu::atomic_create(store.health_path(attempt), record.dump());
}

// The two documents a launcher writes, without holding either lease.
void write_without_leases(const Words& words, const nlohmann::json& attempt) {
    const zarnu::LauncherStore store(words.data);
    const auto manifest = store.manifest(attempt.at("reference"));
    const auto pid = static_cast<std::uint64_t>(getpid());
    const auto interface = words.get("interface");
    zarnu::atomic_create(store.startup_ack_path(attempt),
                         zarnu::lease_document(manifest, attempt, pid, interface).dump());
    zarnu::atomic_create(store.health_path(attempt),
                         manifest.startup_health(attempt, pid, interface, interface == "cli").dump());
}

// Dies by SIGABRT: a crash, without a core file.
[[noreturn]] void crash() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::abort();
}

// Sleeps as many milliseconds as the word `key` says (none without it).
void sleep_for_word(const Words& words, const std::string& key) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(words.get(key, "0").c_str())));
}

// A forked copy that keeps the leases it inherited until it is killed.
void fork_grandchild(const fs::path& folder) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    write_report(folder / "grandchild.pid", std::to_string(pid));
}

void run_child(const Words& words) {
    const auto child = words.get("child");
    if (child.empty()) return;
    const fs::path folder = words.get("folder");
    zarnu::ChildProcess process(
        {.executable = child, .arguments = {(folder / "child.report").string()}, .directory = folder});
    process.wait();
}

// Drives the hand-off's start and reports each phase its wake-up saw.
std::string drive_handoff(const Words& words) {
    zarnu::MaintenanceHandoff handoff;
    const auto caller = std::this_thread::get_id();
    std::mutex guard;
    std::string seen;
    handoff.set_wakeup([&] {
        const auto state = handoff.view();
        const std::lock_guard lock(guard);
        seen += "phase=" + state.at("phase").get<std::string>() +
                (std::this_thread::get_id() == caller ? " caller" : " worker") + "\n";
    });
    handoff.start(words.data, words.get("build"));
    handoff.join();
    const std::lock_guard lock(guard);
    return seen + "view=" + handoff.view().dump() + "\n";
}

int run_maintenance(const Words& words) {
    const fs::path folder = words.get("folder");
    const std::string behaviour = words.get("behaviour");
    const std::string build = words.get("build");
    const auto never = [] { return false; };
    if (behaviour == "cli-maintenance") {
        write_report(folder / "maintenance.report", outcome_of([&] {
                         const auto answer = zarnu::run_cli_maintenance(words.data, words.command, build, never);
                         return answer.result.dump() + "\nstatus=" + std::to_string(answer.status);
                     }));
    } else if (behaviour == "gui-prepare") {
        std::unique_ptr<zarnu::MaintenanceRuntime> runtime;
        write_report(folder / "maintenance.report", outcome_of([&] {
                         runtime = zarnu::prepare_gui_maintenance(words.data, build);
                         return "prepared\nimage=" + runtime->helper_image().string();
                     }));
        wait_for(folder / "release");
    } else if (behaviour == "handoff") {
        write_report(folder / "maintenance.report", drive_handoff(words));
    } else {
        {
            zarnu::MaintenanceHandoff handoff;
            handoff.start(words.data, build);
            write_report(folder / "started", "");
        }
        write_report(folder / "destroyed", "");
    }
    return 0;
}

bool maintenance_behaviour(const std::string& behaviour) {
    return behaviour == "cli-maintenance" || behaviour == "gui-prepare" || behaviour == "handoff" ||
           behaviour == "handoff-destroy";
}

}  // namespace

int main(int argc, char** argv) {
    const Words words = read_words(argc, argv);
    const fs::path folder = words.get("folder");
    const std::string behaviour = words.get("behaviour");
    const std::string interface = words.get("interface");
    const std::string build = words.build;
    if (!folder.empty() && maintenance_behaviour(behaviour)) return run_maintenance(words);
    const std::set<std::string> behaviours = {"good",       "crash",     "hang",       "late",
                                              "other-pid",  "pid-text",  "extra-key",  "no-console",
                                              "lease-less", "helper",    "interrupted", "report-abort",
                                              "report-exit", "forking",  "garbage",    "fifo",
                                              "held-crash"};
    if (folder.empty() || !behaviours.contains(behaviour)) return 2;

    if (behaviour == "late") wait_for(folder / "go");

    std::optional<zarnu::ConsoleInterrupt> console;
    if (interface == "cli" && behaviour != "no-console") console.emplace(true);

    const bool pending_before = zarnu::launcher_startup_pending();
    const auto attempt = handed_attempt();
    std::unique_ptr<zarnu::LauncherRuntime> runtime;
    std::unique_ptr<zarnu::LauncherHelperRuntime> helper;
    std::string attach_report = outcome_of([&]() -> std::string {
        if (behaviour == "lease-less" || behaviour == "report-abort" || behaviour == "report-exit") {
            write_without_leases(words, attempt);
            return "lease-less";
        }
        if (behaviour == "helper") {
            helper = zarnu::LauncherHelperRuntime::attach(build, words.get("role"));
            return helper ? "attached" : "none";
        }
        runtime = zarnu::LauncherRuntime::attach(build, interface, words.data);
        return runtime ? "attached root=" + runtime->root().string() : "none";
    });
    std::string arguments;
    for (int index = 1; index < argc; ++index) arguments += "arg=" + std::string(argv[index]) + "\n";
    attach_report = "pid=" + std::to_string(getpid()) + "\npending_before=" + (pending_before ? "1" : "0") +
                    "\npending_after=" + (zarnu::launcher_startup_pending() ? "1" : "0") + "\n" + attach_report +
                    arguments + environment_lines();
    write_report(folder / "attach.report", attach_report);

    if (behaviour == "crash") kill(getpid(), SIGKILL);
    if (behaviour == "report-abort" || behaviour == "report-exit") {
        sleep_for_word(words, "linger");
        if (behaviour == "report-abort") crash();
        return std::atoi(words.get("exit", "0").c_str());
    }
    if (behaviour == "forking") fork_grandchild(folder);
    if (behaviour == "interrupted") {
        while (!console || !console->requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        write_report(folder / "interrupted", "");
    }

    if (behaviour == "good" || behaviour == "late" || behaviour == "no-console" || behaviour == "interrupted" ||
        behaviour == "held-crash") {
        write_report(folder / "health.report", outcome_of([&] {
                         // Twice: the record is written once, and a second report does nothing.
                         zarnu::report_launcher_health(runtime.get());
                         zarnu::report_launcher_health(runtime.get());
                         return std::string(runtime && runtime->health_reported() ? "reported" : "not-reported");
                     }));
    } else if (behaviour == "garbage" || behaviour == "fifo") {
        write_report(folder / "health.report", outcome_of([&] {
                         const zarnu::LauncherStore store(words.data);
                         const auto health = store.health_path(attempt);
                         if (behaviour == "garbage")
                             zarnu::atomic_create(health, "ready, more or less");
                         else if (mkfifo(health.c_str(), 0600) != 0)
                             throw std::runtime_error("mkfifo failed");
                         return std::string("written");
                     }));
    } else if (behaviour == "other-pid" || behaviour == "pid-text" || behaviour == "extra-key" ||
               behaviour == "forking") {
        write_report(folder / "health.report", outcome_of([&] {
                         write_own_health(words, attempt, behaviour);
                         return std::string("written");
                     }));
    }

    if (behaviour == "held-crash") {
        // The store's record, as a crashing launcher might leave it.
        if (words.get("spoil_record") == "1") write_report(words.data / "launcher" / "installation.json", "{\"sche");
        sleep_for_word(words, "crash_after");
        crash();
    }
    if (behaviour == "good") run_child(words);
    runtime.reset();
    helper.reset();
    write_report(folder / "dropped", "");

    wait_for(folder / "release");
    return std::atoi(words.get("exit", "0").c_str());
}
