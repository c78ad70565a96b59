// Asks the core about the platformed game of its own image, one answer line
// on standard output per command, so a test can copy it beside a platform
// file and watch what one process sees across several calls:
//   describe               the description, "empty", or the failure
//   lookup ID              "game ID" or "null"
//   locate DATA ID         the located game, or the failure
//   data-root              the platformed game's data folder, or "none"
//   pause READY GO         creates READY, then waits (at most a minute) for GO
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/launching/game_direct_start.hpp"
#include "app/launching/platformed.hpp"
#include "domain/error.hpp"

namespace {

namespace fs = std::filesystem;

void answer(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Failures become answers, so that a later command still runs.
void guarded(const std::function<std::string()>& command) {
    try {
        answer(command());
    } catch (const zarnu::Error& error) {
        answer("error " + error.code + ": " + error.what());
    } catch (const nlohmann::json::exception& error) {
        answer(std::string("json-error ") + error.what());
    } catch (const std::exception& error) {
        answer(std::string("exception ") + error.what());
    }
}

std::string describe() {
    const auto& game = zarnu::platformed_game();
    if (!game) return "empty";
    const nlohmann::json fields = {{"game_id", game->game_id},
                                   {"name", game->name},
                                   {"build", game->build},
                                   {"channel", game->channel},
                                   {"directory", game->directory.string()},
                                   {"executable", game->executable.string()},
                                   {"crash_service", game->crash_service},
                                   {"ca_bundle", game->ca_bundle.string()}};
    return "game " + fields.dump();
}

std::string locate(const std::string& data, const std::string& id) {
    const auto game = zarnu::locate_installed_game(data, id);
    const nlohmann::json fields = {
        {"program", game.program.string()}, {"directory", game.directory.string()}, {"build", game.build}};
    return "located " + fields.dump();
}

void pause(const fs::path& ready, const fs::path& go) {
    std::ofstream{ready};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(go) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        const std::string command = argv[index];
        const auto operand = [&]() -> std::string { return ++index < argc ? argv[index] : ""; };
        if (command == "describe") {
            guarded(describe);
        } else if (command == "lookup") {
            const std::string id = operand();
            guarded([&] {
                const auto* game = zarnu::platformed_game(id);
                return game ? "game " + game->game_id : std::string("null");
            });
        } else if (command == "locate") {
            const std::string data = operand();
            const std::string id = operand();
            guarded([&] { return locate(data, id); });
        } else if (command == "data-root") {
            guarded([] {
                const auto& game = zarnu::platformed_game();
                return game ? zarnu::platformed_data_root(*game).string() : std::string("none");
            });
        } else if (command == "pause") {
            const std::string ready = operand();
            const std::string go = operand();
            pause(ready, go);
        } else {
            answer("unknown command " + command);
            return 2;
        }
    }
    return 0;
}
