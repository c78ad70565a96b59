// A console child listening on its inherited interrupt channel: exits 10 once
// a cancellation arrives, 20 when the parent closed the channel without one,
// 30 with the error's sentence on standard error when the channel is refused.
#include <unistd.h>

#include <cstdio>

#include "domain/error.hpp"
#include "platform/processes/interrupts.hpp"

int main() {
    try {
        zarnu::ConsoleInterrupt scope(true);
        if (!zarnu::ConsoleInterrupt::parent_reader_attached()) return 21;
        for (;;) {
            if (scope.requested()) return 10;
            if (!zarnu::ConsoleInterrupt::parent_reader_attached()) return 20;
            usleep(2000);
        }
    } catch (const zarnu::Error& error) {
        std::fprintf(stderr, "%s: %s\n", error.code.c_str(), error.what());
        return 30;
    }
}
