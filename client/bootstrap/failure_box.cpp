#include "bootstrap/failure_box.hpp"

#include <SDL3/SDL.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "domain/message_box_text.hpp"

namespace zarnu {

namespace {

constexpr Uint32 quit_poll_ms = 50;

// A whole line in one write, so that lines of the box's child and of the
// helper never interleave.
void write_line(const std::string& line) {
    std::string text = line + "\n";
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Runs in the box's child: only the box, then _exit, so nothing the helper
// holds (its watcher, its started bootstraps) is touched twice.
[[noreturn]] void show_in_child(const std::string& shown) {
    if (!SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Zarnu", shown.c_str(), nullptr)) {
        const char* why = SDL_GetError();
        write_line(std::string("zarnu-shortcut: The message box could not be shown: ") +
                   (why != nullptr && *why != '\0' ? why : "the window system gave no reason"));
        _exit(1);
    }
    _exit(0);
}

bool quit_requested() {
    SDL_PumpEvents();
    SDL_Event event;
    // Only quit requests are taken: queued documents and the watcher's wake-ups
    // stay for the helper's loop.
    return SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENT_QUIT, SDL_EVENT_QUIT) > 0;
}

}  // namespace

void report_failure_line(std::string_view sentence) { write_line("zarnu-shortcut: " + std::string(sentence)); }

BoxEnd show_failure(std::string_view sentence, std::string_view detail) {
    report_failure_line(detail.empty() ? std::string(sentence)
                                       : std::string(sentence) + " (" + std::string(detail) + ")");
    const std::string shown = message_box_text(sentence);
    std::fflush(nullptr);
    const pid_t box = ::fork();
    if (box < 0) {
        write_line(std::string("zarnu-shortcut: The message box could not be shown: ") + std::strerror(errno));
        return BoxEnd::dismissed;
    }
    if (box == 0) {
        // A group of its own: the window system's code may draw the box from
        // a further child, and a quit ends them all.
        ::setpgid(0, 0);
        show_in_child(shown);
    }
    ::setpgid(box, box);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(box, &status, WNOHANG);
        if (ended == box || (ended < 0 && errno != EINTR)) return BoxEnd::dismissed;
        if (quit_requested()) {
            ::kill(-box, SIGKILL);
            while (::waitpid(box, &status, 0) < 0 && errno == EINTR) {
            }
            return BoxEnd::quit_requested;
        }
        SDL_Delay(quit_poll_ms);
    }
}

}  // namespace zarnu
