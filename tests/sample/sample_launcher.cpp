// The launcher version seeded in the sample run's store: a real launcher as
// far as the bootstrap can tell. It attaches to its version (taking its
// leases, and for a candidate start acknowledging them), reports its health,
// clears the start marker as a launcher that came up does, and prints what
// it was started with. For "--launch GAME" it starts the installed game and
// stays itself: a launcher that replaced itself before its confirmation
// would give up its startup lease and be rejected.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/direct_start.hpp"
#include "app/launcher_runtime.hpp"
#include "app/launcher_start.hpp"
#include "domain/crypto.hpp"
#include "platform/paths.hpp"
#include "platform/process_image.hpp"
#include "sample_installation.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        zarnu::initialize_client_runtime();
        // Both entry points are this program; the name says which one ran.
        const std::string interface = zarnu::current_executable_path().filename() == "zarnu" ? "cli" : "gui";
        std::filesystem::path data;
        std::string game;
        for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
            if (arguments[index] == "--data-dir") data = zarnu::path_from_utf8(arguments[index + 1]);
            if (arguments[index] == "--launch") game = arguments[index + 1];
        }

        const auto runtime =
            zarnu::LauncherRuntime::attach(zarnu::testing::sample_launcher_build, interface, data);
        const bool candidate = runtime && !runtime->attempt().is_null();
        zarnu::report_launcher_health(runtime.get());
        zarnu::confirm_launcher_start(data);

        std::string command_line;
        for (const auto& argument : arguments) command_line += " " + argument;
        std::printf("sample launcher %d (%s, %s) started with:%s\n", static_cast<int>(getpid()), interface.c_str(),
                    candidate ? "candidate start, health reported" : "direct start", command_line.c_str());
        std::fflush(stdout);
        if (!game.empty()) {
            zarnu::start_installed_game(data, game, false);
            std::printf("sample launcher %d started the game %s\n", static_cast<int>(getpid()), game.c_str());
        }
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "sample launcher: %s\n", failure.what());
        return 1;
    }
}
