#pragma once

// Stands in for macOS's per-user temporary folder (the TMPDIR that the system
// gives each user, private to that user). Linux's /tmp is shared by everyone,
// so it is never handed out: the answer is TMPDIR when it names a folder that
// the effective user owns with mode exactly 0700, otherwise a per-user folder
// "zarnu-<uid>" below the system's temporary folder, created with mode 0700
// and checked (owned, a real folder reached without a link, mode 0700, no
// foreign access list) before it is returned.

#include <filesystem>

namespace zarnu::host {

// Throws Error "permissions" when no private temporary folder can be had.
std::filesystem::path user_temporary_directory();

}  // namespace zarnu::host
