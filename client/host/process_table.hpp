#pragma once

#include <cstdint>

namespace zarnu::host {

// Stands in for proc_pidinfo(PROC_PIDTBSDINFO): one process's entry of
// /proc/PID/stat. The start time is counted in clock ticks since boot, not
// in microseconds since the epoch, so it has a resolution of one tick and
// does not move when the wall clock is set.
struct ProcessRecord {
    std::uint64_t pid = 0;
    std::uint64_t start_ticks = 0;
    char state = '?';  // 'Z' for a zombie, 'X' for a dead process
};

// 0 and the record, or the error number: ESRCH when no such process exists,
// EIO when the entry cannot be understood.
int read_process_record(std::uint64_t pid, ProcessRecord& record);

std::uint64_t clock_ticks_per_second();

}  // namespace zarnu::host
