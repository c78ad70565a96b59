#pragma once

namespace zarnu::host {

// Ties the calling process, a child between fork and exec, to the thread that
// forked it: when that thread ends, however it ends, the kernel kills the
// child. Async-signal-safe; false when the tie cannot be made.
//
// Stands in for the macOS product's watch of its parent's exit: Linux offers
// the parent-death signal (prctl PR_SET_PDEATHSIG), which a child keeps across
// an exec of an image that gains no privileges. It ends only the child itself;
// what the child forked goes with its process group.
bool end_with_parent() noexcept;

}  // namespace zarnu::host
