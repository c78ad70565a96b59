/*
 * Tests `Cancellation` and `wait_for_zarnu_closed`, which returns a lock on the data folder once
 * nothing from it is found running. A test sets up a folder, lets a `LockHolder` take a shared
 * lock or starts a real process, and then checks either the returned lock or the exact error code
 * and sentence. `RecordingCallbacks` counts the cancel questions, which tells a refusal on the
 * first try from one after repeated tries. Tests that depend on ordinary permissions run their
 * body in a child and bring the result back as its exit status.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "file_layer.hpp"
#include "lock_holders.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/native_lock.hpp"
#include "setup_callbacks.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LockHolder;
using testing::TempDir;

// Common start of each `zarnu_running` sentence below; what follows names the lock and its holder,
// or the process id and its image.
const char* const running_message = "Zarnu or a game from this folder is still running; close it and try again";

using Report = testing::SetupReport;
using testing::RecordingCallbacks;

TEST(Cancellation, CheckThrowsOnlyOnceTheUserAskedToStop) {
    struct Case {
        const char* name;
        // An empty function stands for a caller that set no callback, and that must count as not
        // cancelled.
        std::function<bool()> cancelled;
        bool throws;
    };
    const Case cases[] = {
        {"no callback", {}, false},
        {"not asked to stop", [] { return false; }, false},
        {"asked to stop", [] { return true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The other callback stays empty, so `check()` has to work from the cancel question alone.
        const NativeSetupCallbacks callbacks{{}, c.cancelled};
        const Cancellation cancellation(callbacks);
        if (c.throws) {
            EXPECT_ZARNU_ERROR(cancellation.check(), "cancelled", "Setup was cancelled");
        } else {
            EXPECT_NO_THROW(cancellation.check());
        }
    }
}

// The returned callback reports first and then turns the cancel answer round: an answer of true
// (stop) gives false (do not go on). The call at 20 of 40 is therefore still recorded although it
// ends the work, and two calls make two questions.
TEST(Cancellation, ProgressReportsItsPhaseAndAnswersWhetherToGoOn) {
    RecordingCallbacks recording;
    const Cancellation cancellation(recording.callbacks);
    ProgressCallback installing = cancellation.progress("installing");
    EXPECT_TRUE(installing(10, 40));
    recording.answer = [] { return true; };
    EXPECT_FALSE(installing(20, 40));
    EXPECT_EQ(recording.reports, (std::vector<Report>{{"installing", 10, 40}, {"installing", 20, 40}}));
    EXPECT_EQ(recording.asked, 2);

    // Without callbacks nothing is reported and the work always goes on.
    const NativeSetupCallbacks none;
    // The temporary `Cancellation` lives until the end of the full expression, so it still exists
    // while the callback it returned runs.
    EXPECT_TRUE(Cancellation(none).progress("verifying")(1, 2));
}

// Builds the step that a `LockHolder` runs later. Path and mode are captured by value because the
// arguments are gone by then.
std::function<void()> hold_native(const fs::path& path, LockMode mode) {
    return [=] {
        // Static, so that the lock outlives the call that takes it; a local would be destroyed as
        // the closure returns. A second call in the same process would replace the first lock.
        static std::optional<NativeFileLock> held;
        held.emplace(path, true, NativeLockSharing::lifetime, mode);
    };
}

// A data folder with the lease folder of a launcher store.
struct Folder {
    // Declared first because the paths below are built from it, and so destroyed last.
    TempDir dir;
    DataPaths paths{dir / "Zarnu"};
    fs::path leases = paths.launcher / "leases" / "versions";
    Folder() {
        fs::create_directories(leases);
        fs::permissions(paths.root, fs::perms(0700));
    }
    // A version named by 64 times `a` has its lease at `leases/versions/aaa….lock`.
    fs::path lease(const std::string& version) const { return leases / (version + ".lock"); }
};

TEST(WaitForZarnuClosed, TakesTheLifetimeLockExclusivelyWhenNothingRuns) {
    Folder folder;
    // A finished launcher leaves its lease file behind, unlocked.
    { FileLock finished(folder.lease(std::string(64, 'a')), false, LockMode::shared); }
    RecordingCallbacks recording;
    auto lifetime = wait_for_zarnu_closed(folder.paths, 0ms, Cancellation(recording.callbacks));
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(lifetime, nullptr);
    EXPECT_TRUE(lifetime->matches_path(folder.paths.native_bootstrap_lock));

    // A bootstrap starting now cannot take its shared hold.
    LockHolder starting(hold_native(folder.paths.native_bootstrap_lock, LockMode::shared));
    // Shared holds can coexist, so "busy" shows that `lifetime` is exclusive. It must still be in
    // scope at this point.
    EXPECT_EQ(starting.outcome(), "busy");
    EXPECT_EQ(recording.asked, 0);
}

// What runs: a bootstrap or helper image, which holds the lifetime lock
// shared, or a launcher, which holds its version's lease shared.
struct Runner {
    const char* name;
    // Takes the folder and returns the step that locks: each test makes a fresh folder per runner,
    // so the path is not known when the table is built.
    std::function<std::function<void()>(const Folder&)> take;
    // The sentence, which says what holds which lock.
    std::function<std::string(const Folder&)> sentence;
};
const Runner runners[] = {
    {"bootstrap", [](const Folder& f) { return hold_native(f.paths.native_bootstrap_lock, LockMode::shared); },
     [](const Folder& f) {
         // The parentheses make a `std::string` first; `running_message` and the literal are both
         // plain pointers, which cannot be added.
         return running_message +
                (": a Zarnu bootstrap or launch-document helper holds " + f.paths.native_bootstrap_lock.string());
     }},
    {"launcher",
     [](const Folder& f) { return testing::take_file_lock(f.lease(std::string(64, 'b')), LockMode::shared); },
     [](const Folder& f) {
         // Has to name the same version, 64 times `b`, as the lease taken above.
         return running_message + (": a Zarnu launcher holds " + f.lease(std::string(64, 'b')).string());
     }},
};

TEST(WaitForZarnuClosed, AWaitOfZeroFailsAtOnceWithoutAskingToCancel) {
    for (const Runner& runner : runners) {
        SCOPED_TRACE(runner.name);
        Folder folder;
        LockHolder running(runner.take(folder));
        // An empty outcome means the lock was taken. Without that the wait would have nothing to
        // find, so the test stops here.
        ASSERT_EQ(running.outcome(), "");
        RecordingCallbacks recording;
        EXPECT_ZARNU_ERROR(wait_for_zarnu_closed(folder.paths, 0ms, Cancellation(recording.callbacks)),
                           "zarnu_running", runner.sentence(folder));
        EXPECT_EQ(recording.asked, 0);
    }
}

TEST(WaitForZarnuClosed, AWaitSucceedsOnceTheRunningImageEnds) {
    for (const Runner& runner : runners) {
        SCOPED_TRACE(runner.name);
        Folder folder;
        LockHolder running(runner.take(folder));
        ASSERT_EQ(running.outcome(), "");
        RecordingCallbacks recording;
        std::thread ending([&] {
            // Long enough that the first try normally finds the lock held. The 60 s given to the
            // wait are an upper bound, not time the test spends.
            std::this_thread::sleep_for(350ms);
            running.release();
        });
        auto lifetime = wait_for_zarnu_closed(folder.paths, 60s, Cancellation(recording.callbacks));
        // The thread uses `running` by reference, so it has to end before the loop body destroys
        // that object.
        ending.join();
        EXPECT_NE(lifetime, nullptr);
        // Cancellation was asked between tries.
        EXPECT_GE(recording.asked, 1);
    }
}

TEST(WaitForZarnuClosed, GivesUpWhenTheWaitPassesOrTheUserCancels) {
    for (const Runner& runner : runners) {
        SCOPED_TRACE(runner.name);
        Folder folder;
        LockHolder running(runner.take(folder));
        ASSERT_EQ(running.outcome(), "");

        // The lock stays held throughout, so the time limit ends this wait. Two questions or more
        // within 250 ms show that it kept trying instead of sleeping once for the whole time.
        RecordingCallbacks patient;
        EXPECT_ZARNU_ERROR(wait_for_zarnu_closed(folder.paths, 250ms, Cancellation(patient.callbacks)),
                           "zarnu_running", runner.sentence(folder));
        EXPECT_GE(patient.asked, 2);

        // Here the first answer is already "stop": one question ends the wait, long before its 60
        // s are over.
        RecordingCallbacks stopping;
        stopping.answer = [] { return true; };
        EXPECT_ZARNU_ERROR(wait_for_zarnu_closed(folder.paths, 60s, Cancellation(stopping.callbacks)), "cancelled",
                           "Setup was cancelled");
        EXPECT_EQ(stopping.asked, 1);
    }
}

// Only a lease file can be a running launcher's: whatever else the user's
// tools left in the lease folders goes, a lease in another form is made a
// lease again, and the lease folders themselves are made folders a start can
// use. Links are removed, never followed. As the user who owns the folder.
TEST(WaitForZarnuClosed, TakesBackWhatTheUsersToolsLeftInTheLeaseFolders) {
    struct Case {
        const char* name;
        // `leases` is the `versions` folder itself, empty when this is called; `outside` holds the
        // link targets, which must survive.
        std::function<void(const fs::path& leases, const fs::path& outside)> make;
    };
    // Shared by the cases that spoil a real lease. Such a lease may be repaired or removed, so the
    // checks below accept this name but test its form if it exists.
    const std::string lease_name = std::string(64, 'c') + ".lock";
    // Turns a function that makes one entry into a case's `make` by fixing the entry's name. The
    // inner lambda copies both arguments, since it is called long after the table's temporaries
    // are gone.
    const auto stray = [](const std::string& name, const std::function<void(const fs::path&, const fs::path&)>& make) {
        return [=](const fs::path& leases, const fs::path& outside) { make(leases / name, outside); };
    };
    // The FIFO's name is `f` and 63 zeros, as long as the lease names used here, so its type has
    // to give it away, not its name.
    const Case cases[] = {
        {"a folder", stray("photos", [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             // Makes the folder non-empty, so that removing it takes more than a plain `rmdir`.
             testing::write_text(at / "cat.jpg", "x");
         })},
        {"a FIFO", stray("f" + std::string(63, '0') + ".lock",
                         [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); })},
        {"a link", stray("link.lock", [](const fs::path& at, const fs::path& outside) {
             fs::create_symlink(outside / "keep.txt", at);
         })},
        {"a dangling link", stray("gone.lock", [](const fs::path& at, const fs::path& outside) {
             // The target is never created. A check that follows links would find nothing here and
             // leave the link behind.
             fs::create_symlink(outside / "missing", at);
         })},
        {"a lease readable by others", [&](const fs::path& leases, const fs::path&) {
             testing::write_text(leases / lease_name, "");
             ::chmod((leases / lease_name).c_str(), 0644);
         }},
        {"a lease with a second name", [&](const fs::path& leases, const fs::path& outside) {
             testing::write_text(leases / lease_name, "");
             ::chmod((leases / lease_name).c_str(), 0600);
             // The mode is already 0600, so the link count of 2 is the one thing wrong with this
             // lease.
             fs::create_hard_link(leases / lease_name, outside / "second-name");
         }},
        {"the lease folder as a file", [](const fs::path& leases, const fs::path&) {
             fs::remove(leases);
             testing::write_text(leases, "x");
         }},
        {"the lease folder as a FIFO", [](const fs::path& leases, const fs::path&) {
             fs::remove(leases);
             ::mkfifo(leases.c_str(), 0600);
         }},
        {"the leases folder as a link", [](const fs::path& leases, const fs::path& outside) {
             // Replaces the parent, so that `leases/versions` still resolves, but to a folder
             // outside. A cleanup that went through the link would delete `keep.lock` there.
             fs::remove_all(leases.parent_path());
             fs::create_directories(outside / "leases" / "versions");
             testing::write_text(outside / "leases" / "versions" / "keep.lock", "");
             fs::create_directory_symlink(outside / "leases", leases.parent_path());
         }},
        {"the leases folder closed", [](const fs::path& leases, const fs::path&) {
             ::chmod(leases.parent_path().c_str(), 0);
         }},
    };
    TempDir dir;
    // Lets the ordinary user pass through the temporary folder to `home`, which is handed to that
    // user below.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path home = dir / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
    // Root passes permission checks, so a folder of mode 0 would be no obstacle to it. Failures
    // inside are reported with `child_check`, which shows in the status tested at the end.
    const int status = testing::run_as_ordinary_user([&] {
        const fs::path outside = home / "outside";
        fs::create_directories(outside);
        testing::write_text(outside / "keep.txt", "the user's");
        for (const Case& c : cases) {
            const DataPaths paths(home / "Zarnu");
            const fs::path leases = paths.launcher / "leases" / "versions";
            fs::create_directories(leases);
            fs::permissions(paths.root, fs::perms(0700));
            c.make(leases, outside);
            const NativeSetupCallbacks none;
            try {
                wait_for_zarnu_closed(paths, 0ms, Cancellation(none));
            } catch (const std::exception& error) {
                testing::child_check(false, std::string(c.name) + ": " + error.what());
            }
            // What is left is a lease folder a launcher can take its lease in.
            try {
                // Fails if `versions` is still a file or a FIFO, or if its parent is still closed
                // to the user.
                FileLock lease(leases / (std::string(64, 'd') + ".lock"), false, LockMode::shared);
            } catch (const std::exception& error) {
                testing::child_check(false, std::string(c.name) + ", a lease afterwards: " + error.what());
            }
            // Listed after the lease above was taken, so that name is expected and dropped along
            // with `lease_name`; anything else is a stray.
            std::vector<std::string> left = testing::folder_names(leases);
            std::erase(left, std::string(64, 'd') + ".lock");
            std::erase(left, lease_name);
            testing::child_check(left.empty(), std::string(c.name) + ": a stray stayed");
            if (fs::exists(leases / lease_name)) {
                const struct stat lease = testing::node_status(leases / lease_name);
                // The mask keeps the permission, set-id and sticky bits and drops the file type. A
                // lease left at 0644 gives 0644 and fails; one with a second name fails on the
                // link count.
                testing::child_check(lease.st_nlink == 1 && (lease.st_mode & 07777) == 0600,
                                     std::string(c.name) + ": the lease is not private");
            }
            fs::remove_all(paths.root);
        }
        // Checked after the loop because `outside` is shared by the cases, whereas `Zarnu` is made
        // anew for each one.
        testing::child_check(testing::read_text(outside / "keep.txt") == "the user's", "a link was followed");
        testing::child_check(fs::exists(outside / "leases" / "versions" / "keep.lock"), "a linked folder was emptied");
    });
    EXPECT_EQ(status, 0);
}

// A launcher that runs keeps its lease, whatever a user's tools did to it.
TEST(WaitForZarnuClosed, ALeaseInAnotherFormThatIsHeldCountsAsRunning) {
    Folder folder;
    const fs::path lease = folder.lease(std::string(64, 'b'));
    LockHolder running(testing::take_file_lock(lease, LockMode::shared));
    ASSERT_EQ(running.outcome(), "");
    ::chmod(lease.c_str(), 0644);
    const NativeSetupCallbacks none;
    EXPECT_ZARNU_ERROR(wait_for_zarnu_closed(folder.paths, 0ms, Cancellation(none)), "zarnu_running",
                       running_message + (": a Zarnu launcher holds " + lease.string()));
    // A free lease of mode 0644 must end up private or gone, but a held one is left exactly as it
    // was.
    EXPECT_EQ(testing::node_mode(lease), 0644u);
}

TEST(WaitForZarnuClosed, AFolderWithoutLeasesNeedsOnlyTheLifetimeLock) {
    TempDir dir;
    const DataPaths paths(dir / "Zarnu");
    fs::create_directories(paths.root);
    fs::permissions(paths.root, fs::perms(0700));
    // With a plain file in the launcher folder's place, no lease path below it can exist. That
    // must count as no leases, not as an error.
    testing::write_text(paths.launcher, "not a store");
    const NativeSetupCallbacks none;
    EXPECT_NE(wait_for_zarnu_closed(paths, 0ms, Cancellation(none)), nullptr);
}

// A game that holds no lock: a script run by the system's shell, or a
// program from elsewhere working in the game's folder. Either counts as
// running until it ends, for root and for an ordinary user alike, who may
// look only at their own processes.
TEST(WaitForZarnuClosed, AGameRunByAnInterpreterOrWorkingInsideCountsAsRunning) {
    struct Game {
        const char* name;
        std::function<pid_t(const DataPaths&)> start;
    };
    const Game games[] = {
        {"a script named relative to a working folder outside",
         [](const DataPaths& paths) {
             const fs::path script = paths.root / "games" / "moon" / "run.sh";
             // The script waits for a line of input, which keeps its shell alive until the test
             // stops it.
             testing::write_text(script, "read line\n");
             const fs::path outside = paths.root.parent_path();
             // With the root at `home/user/Zarnu` the argument is `Zarnu/games/moon/run.sh`, which
             // leads to the script only when resolved against the process's own working folder.
             // The process also calls itself `sh` and puts an option before the script.
             return testing::start_exec_program("/usr/bin/dash",
                                                {"sh", "-e", script.lexically_relative(outside).string()}, outside);
         }},
        {"a script named by its whole path",
         [](const DataPaths& paths) {
             const fs::path script = paths.root / "games" / "moon" / "run.sh";
             testing::write_text(script, "read line\n");
             return testing::start_exec_program("/usr/bin/dash", {"dash", script.string()}, "/");
         }},
        // An interpreter's option with a value, the value no file: only the
        // script names an entry inside.
        {"a script after an option that takes a value",
         [](const DataPaths& paths) {
             const fs::path script = paths.root / "games" / "moon" / "run.py";
             testing::write_text(script, "import sys\nsys.stdin.readline()\n");
             return testing::start_exec_program("/usr/bin/python3", {"python3", "-W", "ignore", script.string()},
                                                "/");
         }},
        {"a script after an option whose value names a mode",
         [](const DataPaths& paths) {
             const fs::path script = paths.root / "games" / "moon" / "run.py";
             testing::write_text(script, "import sys\nsys.stdin.readline()\n");
             // Resolved against the working folder `/`, the value `dev` names `/dev`, which exists
             // but lies outside. A search that stopped at the first argument naming a real entry
             // would miss the script.
             return testing::start_exec_program("/usr/bin/python3", {"python3", "-X", "dev", script.string()}, "/");
         }},
        {"a program working in the game's folder",
         [](const DataPaths& paths) {
             // Neither the image nor the arguments lead into the folder here; the working folder
             // alone does.
             return testing::start_exec_program("/bin/sleep", {"sleep", "300"}, paths.root / "games" / "moon");
         }},
    };
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path home = dir / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
    for (const Game& game : games) {
        for (const bool ordinary : {false, true}) {
            SCOPED_TRACE(std::string(game.name) + (ordinary ? ", ordinary user" : ", root"));
            // Root and the ordinary user get separate parents, `home/root` and `home/user`, so
            // neither meets files owned by the other. The body removes its parent at the end, and
            // the next game starts afresh.
            const DataPaths paths(home / (ordinary ? "user" : "root") / "Zarnu");
            // Exits 0 when the game is seen while it runs and the folder is
            // free once it ended; 10 when it was not seen.
            const auto body = [&] {
                fs::create_directories(paths.root / "games" / "moon");
                fs::permissions(paths.root, fs::perms(0700));
                const pid_t running = game.start(paths);
                const NativeSetupCallbacks none;
                // Two further codes: 11 for an error with another code or sentence, 12 for a null
                // lock after the game has ended.
                int outcome = 0;
                try {
                    wait_for_zarnu_closed(paths, 0ms, Cancellation(none));
                    outcome = 10;
                } catch (const Error& error) {
                    // The sentence names the process, by its id and image.
                    const std::string named = std::string(running_message) + ": process " +
                                              std::to_string(running) + ", " +
                                              fs::canonical("/proc/" + std::to_string(running) + "/exe").string();
                    // The whole sentence is compared. The image is read from `/proc` while the
                    // process still runs, because that entry goes away with it; for a script it is
                    // the interpreter.
                    outcome = error.code == "zarnu_running" && error.what() == named ? 0 : 11;
                }
                // Done whatever the outcome, so that no process is left over, and before the
                // second wait, which must find the folder free.
                testing::stop_process(running);
                if (outcome == 0 && wait_for_zarnu_closed(paths, 0ms, Cancellation(none)) == nullptr) outcome = 12;
                fs::remove_all(paths.root.parent_path());
                // Ends the child at once with the outcome as its status, without unwinding the
                // stack or running exit handlers.
                _exit(outcome);
            };
            // Root's run needs a child too, because the body ends its process.
            EXPECT_EQ(ordinary ? testing::run_as_ordinary_user(body) : testing::run_in_child(body), 0);
        }
    }
}

}  // namespace
}  // namespace zarnu
