#pragma once

// The text files the kernel generates under /proc, which the stand-ins for
// the macOS process and volume queries read. Their size is not known before
// they are read (their status reports 0), so they are read to their end or to
// a bound, whichever comes first.

#include <cstddef>
#include <string>

namespace zarnu::host {

// Replaces `text` with at most `bound` bytes of the file at `path`, repeating
// interrupted reads. 0, or the errno of the open or read that failed.
int read_proc_text(const char* path, std::size_t bound, std::string& text);

}  // namespace zarnu::host
