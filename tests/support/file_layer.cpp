/*
 * Helpers that inspect and set node metadata, run code in a child with its own mounts, and
 * simulate crashes. Both crash loops first learn which file-layer calls an operation makes. One
 * then replays the operation in a child killed at a chosen call; the other saves the on-disk state
 * at each point during a single run and restores it later. Both hand the result to a callback that
 * judges what is on disk. Failures here are thrown as std::runtime_error rather than returned,
 * except where a caller is meant to skip.
 */
#include "file_layer.hpp"

#include <acl/libacl.h>
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/acl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "saved_tree.hpp"
#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

struct stat node_status(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot inspect " + path.string());
    return status;
}

// The mask drops the file type and keeps the set-id and sticky bits: a regular file's 0100644
// becomes 0644.
mode_t node_mode(const fs::path& path) { return node_status(path).st_mode & 07777; }

fs::path user_link_folder(const fs::path& parent) {
    fs::path folder = parent / "user-links";
    fs::create_directory(folder);
    // Folder creation is filtered by the umask (022 would leave 0755), so the mode is set in a
    // second step. An existing folder is accepted and gets the mode again.
    fs::permissions(folder, fs::perms::all);
    return folder;
}

namespace {

void apply_list(const fs::path& path, const std::string& text, acl_type_t type) {
    acl_t list = acl_from_text(text.c_str());
    if (list == nullptr) throw std::runtime_error("bad access list text " + text);
    int result = acl_set_file(path.c_str(), type, list);
    // The list is freed before the result is judged, so the throwing path does not leak it.
    acl_free(list);
    if (result != 0) throw std::runtime_error("cannot set access list on " + path.string());
}

}  // namespace

void set_access_list(const fs::path& path, const std::string& text) { apply_list(path, text, ACL_TYPE_ACCESS); }

void set_default_access_list(const fs::path& folder, const std::string& text) {
    apply_list(folder, text, ACL_TYPE_DEFAULT);
}

// A node without extended entries and a failed query both give "", whereas has_access_lists throws
// on a failure. The text spells out its tags, as in "user::rw-", so it does not match the short
// form given to set_access_list character by character.
std::string access_list_text(const fs::path& path) {
    if (acl_extended_file_nofollow(path.c_str()) <= 0) return "";
    acl_t list = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (list == nullptr) throw std::runtime_error("cannot read access list of " + path.string());
    char* text = acl_to_any_text(list, nullptr, ',', 0);
    std::string result = text ? text : "";
    acl_free(text);
    acl_free(list);
    return result;
}

bool has_access_lists(const fs::path& path) {
    int extended = acl_extended_file_nofollow(path.c_str());
    if (extended < 0) throw std::runtime_error("cannot read access lists of " + path.string());
    return extended == 1;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int run_with_tmpfs(const fs::path& mount_point, std::uint64_t bytes, const std::function<void()>& body) {
    int status = run_in_child([&] {
        // The new namespace starts with the parent's mount propagation, so everything is made
        // private before the tmpfs is mounted; otherwise the mount could show up outside the
        // child. Status 77 is reserved for a refused setup: a body that ends with 77 is also
        // reported as -1.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) _exit(77);
        body();
    });
    return status == 77 ? -1 : status;
}

void child_check(bool ok, const std::string& what) {
    if (ok) return;
    // Printed before throwing because the exception itself stays in the child; the parent sees
    // just the exit status.
    std::fprintf(stderr, "child check failed: %s\n", what.c_str());
    throw std::runtime_error(what);
}

// The operation must make the same calls in the same order on each run after prepare(), since a
// crash point is found again by its kind and its position among calls of that kind.
std::vector<host::RecordedCall> crash_at_every_call(
    const std::function<void()>& prepare, const std::function<void()>& operation,
    const std::function<void(const host::RecordedCall&)>& after_crash,
    const std::function<bool(const host::RecordedCall&)>& crash_here) {
    prepare();
    std::vector<host::RecordedCall> calls;
    {
        // The recorder's scope ends before the crash runs start, so `calls` holds the undisturbed
        // run alone.
        host::FileCallRecorder recorder;
        operation();
        calls = recorder.calls();
    }
    // Without this check an operation that bypasses the file layer would pass with nothing tested.
    if (calls.empty()) throw std::runtime_error("the operation made no call through the file layer");
    std::map<host::FileCall, std::uint64_t> earlier;
    for (const host::RecordedCall& call : calls) {
        // Counts earlier calls of the same kind: flush, rename, flush give 0, 0, 1. It must come
        // before the filter, because calls that crash_here rejects still happen in the child and
        // have to be skipped over there.
        const std::uint64_t skip = earlier[call.call]++;
        if (crash_here && !crash_here(call)) continue;
        prepare();
        int status = run_in_child([&] {
            host::FileCrash crash(call.call, skip);
            operation();
        });
        // A child killed by SIGKILL reports 128 + 9 = 137. Another status means that the operation
        // finished or failed before reaching its crash point, so the state on disk would prove
        // nothing.
        if (status != 128 + SIGKILL)
            throw std::runtime_error("the run meant to end at " + std::string(host::file_call_name(call.call)) + " #" +
                                     std::to_string(skip) + " ended with status " + std::to_string(status));
        after_crash(call);
    }
    return calls;
}

std::vector<host::RecordedCall> crash_at_every_call(
    const std::vector<fs::path>& state, const std::function<void()>& prepare, const std::function<void()>& operation,
    const std::function<void(const host::RecordedCall&)>& after_crash,
    const std::function<bool(const host::RecordedCall&)>& crash_here) {
    const TempDir store;
    for (const fs::path& entry : state) {
        // Saving an entry that contains the store would copy the store into itself. The test is on
        // path text alone: a store /tmp/a relative to an entry /tmp is "a" and is refused, while
        // relative to /tmp/b it is "../a" and passes.
        const fs::path inside = store.path().lexically_relative(entry);
        if (!inside.empty() && *inside.begin() != "..")
            throw std::runtime_error("the saved states' folder " + store.path().string() + " lies inside " +
                                     entry.string());
    }
    SavedEntries saved(state, store.path());
    std::vector<std::pair<host::RecordedCall, std::size_t>> points;
    std::vector<host::RecordedCall> calls;
    prepare();
    {
        host::FileCallRecorder recorder;
        // The watch saves a state while the operation is still running and keeps its index with
        // the call. Calls that crash_here rejects cost no save but still appear in the returned
        // list.
        host::FileCallWatch watch([&](const host::RecordedCall& call) {
            if (!crash_here || crash_here(call)) points.emplace_back(call, saved.save());
        });
        operation();
        calls = recorder.calls();
    }
    if (calls.empty()) throw std::runtime_error("the operation made no call through the file layer");
    // Points that leave the state an earlier point left share its check.
    std::map<std::size_t, std::vector<std::string>> sharing;
    for (const auto& [call, at] : points) sharing[at].push_back(call_steps({call}).front());
    for (const auto& [call, at] : points) {
        // The first point of a state runs the check and empties the list, which marks the state as
        // done. With indexes 0, 0, 1, 0 the first and third points are checked, and the first
        // check names three calls.
        if (sharing.at(at).empty()) continue;
        std::string steps;
        for (const std::string& step : sharing.at(at)) steps += "\n  " + step;
        sharing.at(at).clear();
        // A gtest failure inside after_crash then shows which calls lead to this state.
        SCOPED_TRACE("the state a crash leaves at each of:" + steps);
        saved.restore(at);
        after_crash(call);
    }
    return calls;
}

// getpwnam returns storage that a later lookup may overwrite, so the number is copied out at once.
uid_t ordinary_uid() {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) throw std::runtime_error("no user nobody");
    return nobody->pw_uid;
}

gid_t ordinary_gid() {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) throw std::runtime_error("no user nobody");
    return nobody->pw_gid;
}

std::vector<std::string> call_steps(const std::vector<host::RecordedCall>& calls) {
    std::vector<std::string> named;
    for (const host::RecordedCall& call : calls) {
        std::string step = host::file_call_name(call.call);
        for (const std::string& file : call.files) step += " " + file;
        named.push_back(step);
    }
    return named;
}

}  // namespace zarnu::testing
