#include "app/store/launcher_capacity.hpp"

#include <array>
#include <filesystem>
#include <string>

#include "app/store/launcher_store_layout.hpp"
#include "domain/error.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;

struct RecordFolder {
    const char* name;
    std::uint64_t cap;
};

// Counted in this order, every one before the single comparison.
constexpr std::array<RecordFolder, 7> record_folders{{
    {store_entries::downloads, 48},
    {store_entries::manifests, 31},
    {store_entries::health, 63},
    {store_entries::attempt_leases, 127},
    {store_entries::intents, 15},
    {store_entries::staging, 15},
    {store_entries::download_intents, 32},
}};

// A startup lease: 32 lower-case hexadecimal characters and ".lock", a
// regular file that is not a link. Every running launcher holds one, so they
// are never what makes a store full; anything else in the folder is.
bool attempt_lock_file(const fs::directory_entry& entry) {
    const std::string name = path_utf8(entry.path().filename());
    if (name.size() != 37) return false;
    if (!name.ends_with(".lock")) return false;
    if (!is_lower_hex(std::string_view(name).substr(0, 32), 32)) return false;
    if (!entry.is_regular_file()) return false;
    return !entry.is_symlink();
}

// Every folder is listed to its end, even past its cap, so that a folder that
// cannot be listed fails before any cap is compared.
std::uint64_t count_entries(const fs::path& folder, bool skip_attempt_locks) {
    std::uint64_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (skip_attempt_locks && attempt_lock_file(entry)) continue;
        ++count;
    }
    return count;
}

}  // namespace

void require_launcher_capacity(const LauncherStore& store, std::uint64_t extra_bytes) {
    const std::uint64_t used = tree_bytes(store.launcher, launcher_tree_entry_bound);
    // Compared as a remainder so that no sum can wrap around.
    require(used <= launcher_storage_budget && extra_bytes <= launcher_storage_budget - used,
            "launcher_storage_full", "Launcher updates exceed their private storage budget");

    std::array<std::uint64_t, record_folders.size()> counts{};
    for (std::size_t i = 0; i < record_folders.size(); ++i) {
        const std::string name = record_folders[i].name;
        counts[i] = count_entries(safe_join(store.launcher, name, true), name == store_entries::attempt_leases);
    }
    bool within_caps = true;
    for (std::size_t i = 0; i < record_folders.size(); ++i) {
        within_caps = within_caps && counts[i] <= record_folders[i].cap;
    }
    require(within_caps, "launcher_storage_full", "Retained launcher records reached their bounded capacity",
            {"self cleanup"});
}

}  // namespace zarnu
