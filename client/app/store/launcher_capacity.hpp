#pragma once

// The bounds a launcher store is held to while it stages: a byte budget for
// everything below `launcher/` and an entry cap for each folder that gathers
// records. Staging stops at a bound instead of letting the store grow with
// every download, receipt and startup record; the user's way back under the
// bounds is the launcher's cleanup command.

#include <cstdint>

#include "app/store/launcher_store.hpp"

namespace zarnu {

// The most the regular files below `launcher/` may hold, plus what is still to come.
inline constexpr std::uint64_t launcher_storage_budget = 4294967296;

// The most entries a walk of the launcher folder may meet before it gives up.
inline constexpr std::uint64_t launcher_tree_entry_bound = 65536;

// Refuses ("launcher_storage_full") when the launcher folder's bytes plus
// `extra_bytes` exceed the budget, then when any record folder holds more
// entries than its cap. The caller holds the owner lock, so the counts are
// exact. Changes nothing on disk.
void require_launcher_capacity(const LauncherStore& store, std::uint64_t extra_bytes);

}  // namespace zarnu
