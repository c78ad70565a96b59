#pragma once

// The fixed layout of a launcher store: the folders the store is made of,
// the path of each of its entries, and to what each entry of those folders
// belongs; the entries' names are in launcher_store_entries.hpp. Staging,
// the store's reclaim and the installer's repair and takeover check read the
// store through this one description, so that whatever one of them writes,
// the others account for.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/data_folder/launcher_store_entries.hpp"

namespace zarnu {

// What an entry of a store folder belongs to, named by its key: a version by
// its descriptor's SHA-256, a startup attempt or a staging by its nonce, a
// download by the receipt nonce or the path below `downloads/` that names it.
// `nothing` is a name this system never writes in that folder, or the
// temporary of a write that only the owner lock's holder makes: no process
// can still need it once that lock is held.
struct EntryClaim {
    enum class Owner { nothing, layout, version, attempt, staging, download };
    Owner owner = Owner::nothing;
    std::string key;

    bool operator==(const EntryClaim&) const = default;
};

class LauncherStoreLayout {
public:
    // `launcher` is the store's folder, DATA/launcher, already canonical.
    explicit LauncherStoreLayout(std::filesystem::path launcher);

    // The folders a store is made with, parents first (`leases` comes with its two).
    static const std::vector<std::string>& created_folders();
    // Those an inspect-only opening requires to be real folders already.
    static const std::vector<std::string>& inspected_folders();
    // Every folder whose entries the store's reclaim accounts for, in the
    // order it goes through them: what a folder's entries may belong to is
    // settled before the folders that name it.
    static const std::vector<std::string>& reclaimed_folders();

    // To what the entry `name` directly in `folder` (one of the reclaimed
    // folders) belongs. Only the name is looked at: below `downloads/`, which
    // a receipt or a descriptor names, every entry is a download's.
    static EntryClaim claim(std::string_view folder, std::string_view name);

    std::filesystem::path folder(std::string_view name) const;
    std::filesystem::path record() const;
    std::filesystem::path owner_lock() const;
    std::filesystem::path cleanup() const;

    // A version's tree, stored descriptor, lease and failure marker.
    std::filesystem::path version(std::string_view manifest_sha256) const;
    std::filesystem::path descriptor(std::string_view manifest_sha256) const;
    std::filesystem::path version_lease(std::string_view manifest_sha256) const;
    std::filesystem::path failure_marker(std::string_view manifest_sha256) const;
    // The mark of a version whose start was once ended by the user's session.
    std::filesystem::path interruption_marker(std::string_view manifest_sha256) const;

    // A startup attempt's lease, lease acknowledgement and health record.
    std::filesystem::path startup_lease(std::string_view nonce) const;
    std::filesystem::path startup_ack(std::string_view nonce) const;
    std::filesystem::path health_record(std::string_view nonce) const;

    // One staging's extraction folder and the intent that announces it.
    std::filesystem::path staging_folder(std::string_view nonce) const;
    std::filesystem::path intent(std::string_view nonce) const;

    // A path below `downloads/`, as a target or a receipt names it.
    std::filesystem::path download(std::string_view relative) const;

    std::filesystem::path launcher;
};

}  // namespace zarnu
