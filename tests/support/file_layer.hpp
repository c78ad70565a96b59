#pragma once

// Fixtures for tests of the private file layer.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/file_calls.hpp"

namespace zarnu::testing {

// lstat of a path; fails the test when the path cannot be inspected.
struct stat node_status(const std::filesystem::path& path);

// Permission bits (mode & 07777) of a path, links not followed.
mode_t node_mode(const std::filesystem::path& path);

// A folder for links that stand for a user's own links: its mode 0777 keeps a
// link that root makes inside it from counting as a system link.
std::filesystem::path user_link_folder(const std::filesystem::path& parent);

// Sets a POSIX access list (and, for a folder, a default list) written in the
// short text form, for example "u::rw-,u:65534:r--,g::---,m::r--,o::---".
void set_access_list(const std::filesystem::path& path, const std::string& text);
void set_default_access_list(const std::filesystem::path& folder, const std::string& text);
// The access list in text form ("" when the node has none beyond its mode).
std::string access_list_text(const std::filesystem::path& path);

// Whether the node has an access list beyond its mode bits, or a default list.
bool has_access_lists(const std::filesystem::path& path);

// Names in a folder, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// Runs body in a forked child with a private mount namespace in which a fresh
// tmpfs of `bytes` is mounted at `mount_point` (e.g. a small volume to fill,
// or an empty /tmp). Returns the child's status like run_in_child, or -1 when
// this machine refuses the mount (the caller skips).
int run_with_tmpfs(const std::filesystem::path& mount_point, std::uint64_t bytes, const std::function<void()>& body);

// In a forked child, where gtest's checks do not reach the parent: prints
// what failed and throws, so the child exits non-zero.
void child_check(bool ok, const std::string& what);

// A crash loop over one operation. Runs `operation` once, after `prepare`,
// under a recorder of the file layer's calls; then, for each recorded call,
// runs `prepare` and the operation again in a forked child that is ended by
// SIGKILL in place of that call, and hands the call to `after_crash`, which
// looks at what the crash left. Returns the recorded calls. Throws
// std::runtime_error when the operation makes no call or a child does not
// end at its call. With `crash_here`, only the calls it accepts are crash
// points (a loop over what changes the disk can pass over the reads).
std::vector<host::RecordedCall> crash_at_every_call(
    const std::function<void()>& prepare, const std::function<void()>& operation,
    const std::function<void(const host::RecordedCall&)>& after_crash,
    const std::function<bool(const host::RecordedCall&)>& crash_here = {});

// The same loop, each point at the cost of one step rather than one
// operation: the operation runs once, under a watch of the file layer that
// saves the entries in `state` (files or folders that must hold everything
// the operation changes on disk) before each crash point, as a crash in place
// of that call would leave them. Each saved state is then laid out in place
// again and handed to `after_crash`, in the order of the calls; points that
// leave the very state an earlier point left (a read, a flush) share that
// point's check, which names them all, so `after_crash` must judge the state
// alone, as a later run would. The states
// are exact copies (modes, owners, access lists, links), so the entries must
// stay small; a hard link to a file outside them is not kept. A restored
// file is a new node: where a record names a file by its device and inode (a
// download's resume marker), the re-running form above is the faithful one.
std::vector<host::RecordedCall> crash_at_every_call(
    const std::vector<std::filesystem::path>& state, const std::function<void()>& prepare,
    const std::function<void()>& operation, const std::function<void(const host::RecordedCall&)>& after_crash,
    const std::function<bool(const host::RecordedCall&)>& crash_here = {});

// The calls a recorder saw, each as its entry's name and the files it
// touched, separated by spaces: "rename FROM TO", "flush FOLDER".
std::vector<std::string> call_steps(const std::vector<host::RecordedCall>& calls);

// The uid and gid of the ordinary user that run_as_ordinary_user drops to.
uid_t ordinary_uid();
gid_t ordinary_gid();

}  // namespace zarnu::testing
