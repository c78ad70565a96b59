#pragma once

// The native bootstrap's launch logic: what runs after a click. It answers
// help and the maintenance commands of the console itself, starts a pending
// candidate launcher under the health and lease protocol and waits for it
// once it is confirmed, or becomes the working launcher version; as a last
// resort for a window start it becomes the game. A candidate that does not
// prove itself never displaces a working launcher.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/launching/launcher_start.hpp"
#include "platform/files/native_lock.hpp"

namespace zarnu {

// How long a candidate must live on after its health report before it
// counts as started: one that a fault ends within it crashed on its first
// start. It only ever delays the confirmation, never the launcher, and it is
// long enough that a busy machine still shows an early crash within it.
inline constexpr std::chrono::milliseconds candidate_settle_period{2000};

// `interface` is "cli" or "gui"; `arguments` is the command line after the
// bootstrap's own options; `startup_limit` (1 to 30000 ms) bounds a
// candidate's health report while a working version exists. The lifetime lock
// stays with the caller and is not consulted. `settle_period` (1 to 30000 ms)
// is for tests, which cannot wait the real one at every start.
//
// A start that finds another bootstrap's candidate start under way says so
// on standard error, waits for its outcome and then starts what it left.
//
// Returns 0 after help or a maintenance result, or the confirmed candidate's
// exit status (0 to 255, any other value as 1). Becoming a launcher, a game or
// the maintenance helper does not return; every failure throws.
int run_launcher_bootstrap(const std::filesystem::path& data_root, std::string_view interface,
                           const std::vector<std::string>& arguments, std::chrono::milliseconds startup_limit,
                           std::unique_ptr<NativeFileLock>* lifetime_lock,
                           std::chrono::milliseconds settle_period = candidate_settle_period);

}  // namespace zarnu
