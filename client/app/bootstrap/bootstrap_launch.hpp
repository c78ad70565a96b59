#pragma once

// What the bootstrap's entry hands to its two start paths. Internal to the
// launcher source.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store/launcher_store.hpp"
#include "platform/interrupts.hpp"

namespace zarnu {

struct BootstrapLaunch {
    std::filesystem::path data_root;
    std::string interface;
    // The command line as the bootstrap received it; the direct game start
    // looks at it, not at what the grammar made of it.
    std::vector<std::string> arguments;
    // What the launcher is given after "--data-dir DATA".
    std::vector<std::string> forwarded;
    std::chrono::milliseconds startup_limit{0};
    // The console scope ("cli" only): Ctrl+C is recorded, not fatal, while it lives.
    std::unique_ptr<ConsoleInterrupt> console;
    std::function<bool()> interrupted;
    // The store opened only to read which version to start.
    std::unique_ptr<LauncherStore> view;
};

// Starts the pending candidate and waits for it once it is confirmed,
// answering its exit status; nothing when the working version is to be
// started directly instead.
std::optional<int> start_candidate_launcher(BootstrapLaunch& launch,
                                            const std::optional<LauncherStoreRecord>& selection);

// Becomes the active, rollback or newest intact version, or for a window
// start of exactly "--launch GAME" the game; throws the last failure when
// none of them could start.
int start_launcher_directly(BootstrapLaunch& launch, const std::optional<LauncherStoreRecord>& chosen);

}  // namespace zarnu
