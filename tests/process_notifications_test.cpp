/*
 * Tests a watcher that tells its owner, through a callback on a worker thread, when processes
 * named by identity records end. Each update replaces the whole watched set; an empty text reports
 * an ended process and a fixed error text a record that cannot be watched. Recorder gathers the
 * texts under a lock so that the test thread can wait for a number of them, and marker records
 * show how far the worker has got. Updates are accepted only between start and stop, and an object
 * can be started once. Later tests end the watch from outside and from within the callback.
 */
#include "platform/processes/process_notifications.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "file_layer.hpp"
#include "host/thread_start.hpp"
#include "platform/processes/child_process.hpp"
#include "platform/processes/process_identity.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::helper_program;
using testing::TempDir;

const std::string unwatchable = "Native process identity could not be watched";

// Collects the callback's texts from the worker thread.
class Recorder {
public:
    // The returned function keeps a pointer to this object, so the tests declare the recorder
    // before the watcher, which makes it the later of the two to be destroyed.
    std::function<void(const std::string&)> callback() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
            changed_.notify_all();
        };
    }

    // Blocks until `count` texts have arrived; a generous bound turns a lost
    // notification into a failure instead of a hang.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // After a timeout the test is marked as failed but goes on with the texts that did arrive.
        bool arrived = changed_.wait_for(lock, 60s, [&] { return texts_.size() >= count; });
        EXPECT_TRUE(arrived) << "only " << texts_.size() << " of " << count << " notifications arrived";
        // Returns everything received, not just the first count texts, so a surplus report that is
        // already there breaks the exact comparison.
        return texts_;
    }

    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

class ProcessNotificationsTest : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start_sleeper() {
        return std::make_unique<ChildProcess>(
            ChildOptions{.executable = helper_program("sleeper"), .directory = folder.path()});
    }

    // A record that can never be watched: the worker answers it with one
    // error text, which tells the test that the worker has passed this point.
    json marker() { return json{{"marker", ++markers}}; }

    TempDir folder;
    // Makes each marker a new record. A repeated one would already be known to the worker and draw
    // no second report.
    int markers = 0;
};

TEST_F(ProcessNotificationsTest, ReportsEachEndedProcessOnce) {
    auto first = start_sleeper();
    auto second = start_sleeper();
    // Identities are read while both children still have a process entry, before the kills below.
    const json first_identity = native_process_identity(first->pid());
    const json second_identity = native_process_identity(second->pid());
    Recorder recorder;
    ProcessNotifications notifications;
    notifications.start(recorder.callback());
    // The same identity twice is one watch.
    notifications.update(json::array({first_identity, second_identity, first_identity}));

    kill(static_cast<pid_t>(first->pid()), SIGKILL);
    EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{""});
    EXPECT_EQ(first->wait(), 137);

    kill(static_cast<pid_t>(second->pid()), SIGKILL);
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"", ""}));

    // Both ended processes are still in the set. Three texts in total, the last from the marker,
    // show that the worker took the new set without reporting them again.
    notifications.update(json::array({first_identity, second_identity, marker()}));
    EXPECT_EQ(recorder.wait_for(3), (std::vector<std::string>{"", "", unwatchable}));
}

TEST_F(ProcessNotificationsTest, ReportsAProcessThatEndedBeforeItWasWatched) {
    ChildProcess reaped({.executable = helper_program("exit_with"), .arguments = {"0"}, .directory = folder.path()});
    // The record has to be taken before the wait below reaps the child and frees its pid.
    const json reaped_identity = native_process_identity(reaped.pid());
    EXPECT_EQ(reaped.wait(), 0);
    ChildProcess zombie({.executable = helper_program("exit_with"), .arguments = {"0"}, .directory = folder.path()});
    const json zombie_identity = native_process_identity(zombie.pid());
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is still a zombie when the
    // watch begins.
    waitid(P_PID, static_cast<id_t>(zombie.pid()), &info, WEXITED | WNOWAIT);

    Recorder recorder;
    ProcessNotifications notifications;
    notifications.start(recorder.callback());
    notifications.update(json::array({reaped_identity, zombie_identity, marker()}));
    EXPECT_EQ(recorder.wait_for(3), (std::vector<std::string>{"", "", unwatchable}));
}

TEST_F(ProcessNotificationsTest, AMalformedIdentityIsReportedOnceAsUnwatchable) {
    json record = current_process_identity();
    record.erase("birth");
    Recorder recorder;
    ProcessNotifications notifications;
    notifications.start(recorder.callback());
    notifications.update(json::array({record}));
    notifications.update(json::array({record, marker()}));
    // The record counts once and the marker once. This holds even if the second update replaces
    // the first set before the worker has looked at it.
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{unwatchable, unwatchable}));
    notifications.update(json::array({record, marker()}));
    EXPECT_EQ(recorder.wait_for(3), (std::vector<std::string>{unwatchable, unwatchable, unwatchable}));
}

TEST_F(ProcessNotificationsTest, ADroppedIdentityIsNoLongerReported) {
    auto child = start_sleeper();
    Recorder recorder;
    ProcessNotifications notifications;
    notifications.start(recorder.callback());
    notifications.update(json::array({native_process_identity(child->pid())}));
    // The worker applies a new set asynchronously; the marker's report proves
    // it now watches a set without the child before the child is killed.
    notifications.update(json::array({marker()}));
    EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{unwatchable});
    kill(static_cast<pid_t>(child->pid()), SIGKILL);
    EXPECT_EQ(child->wait(), 137);
    notifications.update(json::array({marker()}));
    // The killed child would have added an empty text, so two marker texts alone show that it was
    // really dropped.
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{unwatchable, unwatchable}));
}

TEST_F(ProcessNotificationsTest, UpdatesAreBounded) {
    Recorder recorder;
    ProcessNotifications notifications;
    // Even an empty set is refused before start, so the state is checked whatever the content.
    EXPECT_ZARNU_ERROR(notifications.update(json::array()), "process_watch", "Process notifications are not active");
    notifications.start(recorder.callback());

    json full = json::array();
    // 4098 entries are the most accepted. They are no process records, yet update takes them,
    // because it checks number, kind and size and leaves the rest to the worker.
    for (int index = 0; index < 4098; ++index) full.push_back(json{{"n", index}});
    notifications.update(full);
    full.push_back(json{{"n", 4098}});
    EXPECT_ZARNU_ERROR(notifications.update(full), "size_limit", "Native process watch snapshot exceeds its bound");
    // Anything but an array gets the same error as a set that is too large.
    EXPECT_ZARNU_ERROR(notifications.update(json::object()), "size_limit",
                       "Native process watch snapshot exceeds its bound");
    EXPECT_ZARNU_ERROR(notifications.update(json::array({json::object(), 5})), "process_watch",
                       "Native process watch identity must be an object");
    // {"t":"..."} with 1016 characters of text is 1024 bytes; one more is too long.
    notifications.update(json::array({json{{"t", std::string(1016, 'x')}}}));
    EXPECT_ZARNU_ERROR(notifications.update(json::array({json{{"t", std::string(1017, 'x')}}})), "size_limit",
                       "Native process watch identity exceeds its bound");

    notifications.stop();
    // A second stop must do nothing, since an owner may stop explicitly and again on destruction.
    notifications.stop();
    EXPECT_ZARNU_ERROR(notifications.update(json::array()), "process_watch", "Process notifications are not active");
}

TEST_F(ProcessNotificationsTest, StartsOnlyOnce) {
    Recorder recorder;
    ProcessNotifications empty_callback;
    EXPECT_ZARNU_ERROR(empty_callback.start(nullptr), "process_watch", "Process notifications can only start once");

    ProcessNotifications twice;
    twice.start(recorder.callback());
    EXPECT_ZARNU_ERROR(twice.start(recorder.callback()), "process_watch", "Process notifications can only start once");

    ProcessNotifications stopped;
    // Stopping uses up the single start even when nothing was running.
    stopped.stop();
    EXPECT_ZARNU_ERROR(stopped.start(recorder.callback()), "process_watch", "Process notifications can only start once");
}

TEST_F(ProcessNotificationsTest, AWorkerThatCannotStartIsNeitherJoinedNorRestarted) {
    Recorder recorder;
    ProcessNotifications notifications;
    // The switch affects thread starts in general, so it is turned off again straight after the
    // one call that needs it. EXPECT_THROW, unlike ASSERT_THROW, lets the test reach that line
    // even when it fails.
    host::fail_thread_starts_for_testing(true);
    EXPECT_THROW(notifications.start(recorder.callback()), std::system_error);
    host::fail_thread_starts_for_testing(false);
    // The failed attempt still counts as the one start, although no worker exists.
    EXPECT_ZARNU_ERROR(notifications.start(recorder.callback()), "process_watch",
                       "Process notifications can only start once");
    // Stopping (and later destruction) must not join a thread that never ran.
    notifications.stop();
    EXPECT_TRUE(recorder.texts().empty());
}

TEST_F(ProcessNotificationsTest, NoCallbackAfterStop) {
    ChildProcess first({.executable = helper_program("exit_with"), .arguments = {"0"}, .directory = folder.path()});
    ChildProcess second({.executable = helper_program("exit_with"), .arguments = {"0"}, .directory = folder.path()});
    const json identities = json::array({native_process_identity(first.pid()), native_process_identity(second.pid())});
    // Both processes are gone before the watch begins, so two reports are due at once and the
    // second is the one that stop has to hold back.
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    ProcessNotifications notifications;
    // These locals are destroyed before notifications, yet the callback uses them, so stop must
    // have returned before the test's scope ends.
    std::mutex mutex;
    std::condition_variable entered;
    int calls = 0;
    // The first callback holds the worker until stop has begun (update then
    // refuses), so the second ended process is seen only after stop.
    notifications.start([&](const std::string&) {
        {
            std::lock_guard lock(mutex);
            ++calls;
        }
        entered.notify_all();
        for (;;) {
            try {
                // Used as a probe: it succeeds while the watch is active and throws once stop has
                // begun. It also requires that update can be called from inside the callback
                // without blocking.
                notifications.update(identities);
            } catch (const Error&) {
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    notifications.update(identities);
    {
        std::unique_lock lock(mutex);
        // Without this wait stop could come before the first callback, and calls might still be 0.
        entered.wait(lock, [&] { return calls > 0; });
    }
    notifications.stop();
    // Read without the lock, because stop has waited for the worker by now.
    EXPECT_EQ(calls, 1);
}

TEST_F(ProcessNotificationsTest, AThrowingCallbackDoesNotEndTheWorker) {
    Recorder recorder;
    auto record = recorder.callback();
    ProcessNotifications notifications;
    notifications.start([&](const std::string& text) {
        record(text);
        // An exception that leaves a thread's function ends the whole program, so the worker has
        // to catch it around the callback.
        throw std::runtime_error("owner failed");
    });
    notifications.update(json::array({marker()}));
    recorder.wait_for(1);
    // Sent only after the first callback has run, so this report must come from a worker that went
    // on after the exception.
    notifications.update(json::array({marker()}));
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{unwatchable, unwatchable}));
}

// The callback ends the watch itself: by stopping it, by stopping it with the
// owner stopping again, or by destroying it. Each runs in a child, since a
// worker that joins itself or a destructor that meets a joinable thread ends
// the process.
TEST_F(ProcessNotificationsTest, TheCallbackCanEndTheWatchItself) {
    enum class Ending { stop, stop_then_owner_stops, destroy };
    for (Ending ending : {Ending::stop, Ending::stop_then_owner_stops, Ending::destroy}) {
        int status = testing::run_in_child([&] {
            // Held by pointer so that the callback can destroy the object while it is running.
            auto notifications = std::make_unique<ProcessNotifications>();
            std::mutex mutex;
            std::condition_variable returned;
            int calls = 0;
            bool done = false;
            notifications->start([&](const std::string&) {
                {
                    std::lock_guard lock(mutex);
                    ++calls;
                }
                // After reset the callback still reads its captures, so the watcher has to keep
                // the function alive until it returns. The mutex and the flags live outside the
                // watcher for the same reason.
                if (ending == Ending::destroy)
                    notifications.reset();
                else
                    notifications->stop();
                std::lock_guard lock(mutex);
                done = true;
                returned.notify_all();
            });
            // Two unwatchable records: only the first may be reported.
            notifications->update(json::array({marker(), marker()}));
            {
                std::unique_lock lock(mutex);
                // A failed EXPECT would be noted only in the forked copy of the test program, so
                // checks here have to reach the parent through the exit status.
                testing::child_check(returned.wait_for(lock, 60s, [&] { return done; }), "the callback returned");
            }
            if (ending == Ending::stop_then_owner_stops) notifications->stop();
            // The pointer is empty after the destroy ending. Having seen done under the lock, this
            // thread also sees the reset that came before it.
            if (notifications != nullptr) {
                testing::child_check(
                    [&] {
                        try {
                            // An empty array is a valid set, so the refusal can only come from the
                            // stop.
                            notifications->update(json::array());
                            return false;
                        } catch (const Error& error) {
                            return error.code == "process_watch";
                        }
                    }(),
                    "a stopped watch refuses updates");
            }
            // Ends the watch before the calls are counted, so a late second report could not slip
            // in afterwards; with an empty pointer it does nothing.
            notifications.reset();
            std::lock_guard lock(mutex);
            testing::child_check(calls == 1, "one callback, none after the stop");
        });
        EXPECT_EQ(status, 0) << "ending " << static_cast<int>(ending);
    }
}

}  // namespace
}  // namespace zarnu
