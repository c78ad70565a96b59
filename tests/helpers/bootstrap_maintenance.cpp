// Plays the native bootstrap's `self uninstall`: builds the console helper's
// command line from its words and hands the process over to the helper.
//
//   bootstrap_maintenance REPORT DATA [interrupted] -- WORDS...
//
// With "interrupted" it first presses Ctrl+C on itself inside its console
// scope. When the hand-off fails it writes the error's code and sentence to
// REPORT and ends with status 1.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/maintenance/maintenance_commands.hpp"
#include "app/maintenance/maintenance_preparation.hpp"
#include "domain/error.hpp"
#include "platform/processes/interrupts.hpp"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string report = argv[1];
    const std::filesystem::path data = argv[2];
    int index = 3;
    const bool interrupted = std::string(argv[index]) == "interrupted";
    if (interrupted) ++index;
    if (index >= argc || std::string(argv[index]) != "--") return 2;
    const std::vector<std::string> words(argv + index + 1, argv + argc);

    std::string outcome;
    try {
        zarnu::ConsoleInterrupt console(false);
        if (interrupted) raise(SIGINT);
        const auto maintenance = zarnu::maintenance_arguments(words, data);
        const bool json = std::find(words.begin(), words.end(), "--json") != words.end();
        zarnu::bootstrap_maintenance_handoff(data, maintenance, [&] { return console.requested(); }, json);
    } catch (const zarnu::Error& error) {
        outcome = "outcome=" + error.code + "\nmessage=" + error.what() + "\n";
    } catch (const std::exception& error) {
        outcome = "outcome=?\nmessage=" + std::string(error.what()) + "\n";
    }
    std::ofstream(report, std::ios::binary | std::ios::trunc) << outcome;
    return 1;
}
