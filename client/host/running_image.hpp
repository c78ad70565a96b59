#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarnu::host {

// Stands in for _NSGetExecutablePath: reads the link /proc/self/exe. Empty
// when the path needs more than `bound` bytes or the image cannot be named,
// which includes an image that was replaced or removed since it started
// (the kernel then appends " (deleted)" to a path that no longer exists).
std::optional<std::string> running_image_path(std::size_t bound);

// Stands in for proc_pidpath: where the image of process `pid` lies, from the
// link /proc/PID/exe. An image removed since the process started still names
// the place it was run from (without the kernel's " (deleted)"), since the
// process runs it yet. Empty when there is no such process, when it has no
// image (a kernel thread, a zombie), when this process may not look at it
// (another user's), or when the path needs more than `bound` bytes.
std::optional<std::string> process_image_path(std::uint64_t pid, std::size_t bound);

// Stands in for proc_pidinfo(PROC_PIDVNODEPATHINFO): the working folder of
// process `pid`, from the link /proc/PID/cwd, read as `process_image_path`
// reads the image (a removed folder still names where it was). Empty in the
// same cases.
std::optional<std::string> process_working_folder(std::uint64_t pid, std::size_t bound);

// Stands in for sysctl(KERN_PROCARGS2): the arguments process `pid` was
// started with, its program name first, from /proc/PID/cmdline. Only the
// arguments that end within the first `bound` bytes are given; a process may
// have rewritten them since. Empty when there is no such process or it has
// no arguments (a kernel thread, a zombie).
std::optional<std::vector<std::string>> process_arguments(std::uint64_t pid, std::size_t bound);

}  // namespace zarnu::host
