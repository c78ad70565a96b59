#pragma once

// A display for tests that need real windows, and a way to read what message
// boxes on it say.
//
// SDL 3.2 shows a message box on X11 with its own Xlib code (no desktop dialog
// program), in a forked child of the calling process that opens its own
// connection to the display and draws the text with core X text requests. The
// recorder stands between X clients and the display as a forwarding proxy,
// reads those requests (PolyText8/16, ImageText8/16), the size the box's
// window is created with and its 8-bit properties (its title), and once a box's button is drawn closes the box the
// way a window manager does when the user closes it (WM_DELETE_WINDOW), so
// that SDL_ShowSimpleMessageBox returns to its caller.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zarnu::testing {

// Xvfb on a display number it picks itself among the free ones.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::filesystem::path& log);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    int number() const { return number_; }

private:
    pid_t pid_ = -1;
    int number_ = -1;
};

struct RecordedBox {
    std::vector<std::string> properties;  // 8-bit window properties set, the title among them
    std::vector<std::string> lines;       // text drawn before the button, one entry per draw request
    std::size_t width = 0;                // the box window's size in pixels, as created
    std::size_t height = 0;
};

class MessageBoxRecorder {
public:
    explicit MessageBoxRecorder(const VirtualDisplay& display);
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    // The value of DISPLAY that leads X clients through the recorder.
    std::string display_name() const;
    // Boxes drawn from now on stay open, as for a user who is away, until
    // their program ends them.
    void leave_boxes_open(bool open);
    // Every box that was drawn completely so far, in order.
    std::vector<RecordedBox> boxes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu::testing
