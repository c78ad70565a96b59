#pragma once

// How the launch-document helper tells its user about a failure: one line on
// standard error, always, and the error box when the window system can show
// one. The box is drawn by a child process while the helper keeps reading its
// own events, so a quit request (SIGTERM, the end of the session) ends an
// unattended box instead of leaving the helper waiting for a click forever.

#include <string_view>

namespace zarnu {

enum class BoxEnd {
    dismissed,       // the user closed the box, or no box could be shown
    quit_requested,  // the window system asked the helper to quit first
};

// Writes "zarnu-shortcut: " and `sentence` as one line on standard error.
void report_failure_line(std::string_view sentence);

// Reports `sentence` on standard error, followed there by `detail` in
// brackets when there is one, and shows the sentence alone in the error box
// titled "Zarnu" (its first 4096 bytes, wrapped). When the box cannot be
// shown the reason goes to standard error too. Needs the window system
// initialised.
BoxEnd show_failure(std::string_view sentence, std::string_view detail = {});

}  // namespace zarnu
