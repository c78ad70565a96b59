#pragma once

#include <cstdint>
#include <vector>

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
// EIO when the entry cannot be understood. Every thread has an entry under
// /proc, but only a process's own id names a process: an id whose thread group
// is another is no process, and answers ESRCH as the native query does.
int read_process_record(std::uint64_t pid, ProcessRecord& record);

// The thread group of an id, from /proc/ID/status ("Tgid:"): the id of the
// process the thread belongs to, equal to the id for a process itself. 0 and
// the group, or the error number (ESRCH when no such thread exists).
int read_thread_group(std::uint64_t id, std::uint64_t& group);

std::uint64_t clock_ticks_per_second();

// Stands in for proc_listallpids: the ids of the processes that run now, from
// the numeric entries of /proc (threads are not listed there). 0 and the ids,
// or the errno of the listing.
int list_process_ids(std::vector<std::uint64_t>& ids);

}  // namespace zarnu::host
