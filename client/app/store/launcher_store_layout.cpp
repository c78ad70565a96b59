/*
 * Maps a launcher store in both directions: from a digest, nonce or relative path to the place of
 * its entry, and from a folder and a name back to the owner of the entry. The path methods join
 * fixed folder names to `launcher`; for keyed names `claim` undoes this by taking off the suffix
 * and testing the stem. A suffix changed on one side must change on the other, or entries under
 * the new name come back as `nothing`. The folder lists fix which folders are made, required and
 * reclaimed, and in what order.
 */
#include "app/store/launcher_store_layout.hpp"

#include <utility>

#include "app/downloads/download_receipts.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
namespace entries = store_entries;

namespace {

using Owner = EntryClaim::Owner;

// Both lengths count hexadecimal characters, not bytes: the 32 bytes of a SHA-256 make 64 of them.
constexpr std::size_t digest_length = 64;
constexpr std::size_t nonce_length = 32;

// `stem` + `suffix` where the stem is `length` lower-case hexadecimal
// characters: the stem, or empty text.
std::string keyed(std::string_view name, std::size_t length, std::string_view suffix) {
    // The exact length comes first, so that stem and suffix together cover the whole name. With a
    // nonce and ".json" only 32 + 5 = 37 characters pass, and a longer name is refused even if it
    // ends in the suffix.
    if (name.size() != length + suffix.size() || !name.ends_with(suffix)) return {};
    const std::string_view stem = name.substr(0, length);
    return is_lower_hex(stem, length) ? std::string(stem) : std::string();
}

// The nonce of an attempt's document NONCE.json, or of a temporary a write of
// it leaves: a launcher writes those while it runs, so they are the attempt's.
std::string attempt_document(std::string_view name) {
    // Cutting to 37 characters lets one test serve the document and its temporaries, whose names
    // go on after ".json". A shorter name is left whole by `substr` and then fails on its length.
    const std::string nonce = keyed(name.substr(0, nonce_length + 5), nonce_length, ".json");
    if (nonce.empty()) return {};
    // Beyond 37 characters the whole name must be a write temporary of this very document; any
    // other tail leaves the entry without an owner.
    return name.size() == nonce_length + 5 || is_write_temporary(name, nonce + ".json") ? nonce : std::string();
}

// Turns the empty text of a failed match into the default claim, so that an owner is never paired
// with an empty key here.
EntryClaim claimed(Owner owner, std::string key) {
    if (key.empty()) return {};
    return {owner, std::move(key)};
}

}  // namespace

LauncherStoreLayout::LauncherStoreLayout(fs::path launcher_) : launcher(std::move(launcher_)) {}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. `rejected` and `interrupted` are not in it, though `claim` and the reclaim know both.
const std::vector<std::string>& LauncherStoreLayout::created_folders() {
    static const std::vector<std::string> folders{
        entries::versions, entries::manifests, entries::downloads,      entries::download_intents,
        entries::staging,  entries::intents,   entries::health,         entries::version_leases,
        entries::attempt_leases};
    return folders;
}

const std::vector<std::string>& LauncherStoreLayout::inspected_folders() {
    static const std::vector<std::string> folders{entries::manifests, entries::downloads, entries::download_intents,
                                                  entries::intents};
    return folders;
}

// The nine created folders plus `rejected`, `interrupted` and `leases`. Both lease folders come
// before `leases`, which holds them, and `downloads` before `download_intents`; keep these orders
// when adding a folder.
const std::vector<std::string>& LauncherStoreLayout::reclaimed_folders() {
    static const std::vector<std::string> folders{
        entries::staging,   entries::intents,  entries::health,         entries::attempt_leases,
        entries::manifests, entries::versions, entries::rejected,       entries::interrupted, entries::version_leases,
        entries::leases,    entries::downloads, entries::download_intents};
    return folders;
}

// Each folder accepts only its own name forms, so a valid name in the wrong folder belongs to
// nothing: a 64-digit digest is a version in `versions`, but no staging in `staging`, where 32
// digits are required.
EntryClaim LauncherStoreLayout::claim(std::string_view folder, std::string_view name) {
    if (folder == entries::versions) return claimed(Owner::version, keyed(name, digest_length, ""));
    if (folder == entries::manifests || folder == entries::rejected || folder == entries::interrupted)
        return claimed(Owner::version, keyed(name, digest_length, ".json"));
    if (folder == entries::version_leases) return claimed(Owner::version, keyed(name, digest_length, ".lock"));
    if (folder == entries::attempt_leases) {
        const std::string lock = keyed(name, nonce_length, ".lock");
        // Two kinds of file share this folder: NONCE.lock from `startup_lease` and NONCE.json from
        // `startup_ack`. Both give the same key, so they count as one attempt; only the document
        // may also appear as a write temporary.
        return claimed(Owner::attempt, lock.empty() ? attempt_document(name) : lock);
    }
    if (folder == entries::health) return claimed(Owner::attempt, attempt_document(name));
    if (folder == entries::staging) return claimed(Owner::staging, keyed(name, nonce_length, ""));
    if (folder == entries::intents) return claimed(Owner::staging, keyed(name, nonce_length, ".json"));
    if (folder == entries::leases) {
        // `leases` directly holds just the two lease folders. They belong to the layout itself,
        // not to a version or an attempt.
        const bool part = name == "versions" || name == "attempts";
        return part ? EntryClaim{Owner::layout, std::string(name)} : EntryClaim{};
    }
    if (folder == entries::download_intents) {
        // `substr` accepts a name shorter than 32 characters and returns all of it, so the check
        // on the next line has to judge the nonce as well as the rest of the name.
        const std::string_view nonce = name.substr(0, nonce_length);
        return target_download_file_name(name, nonce) ? EntryClaim{Owner::download, std::string(nonce)} : EntryClaim{};
    }
    // No form is tested and `claimed` is not used: the name itself is the key, whatever it looks
    // like.
    if (folder == entries::downloads) return {Owner::download, std::string(name)};
    return {};
}

fs::path LauncherStoreLayout::folder(std::string_view name) const { return safe_join(launcher, std::string(name), true); }

// The record, the owner lock and the cleanup entry lie directly in the launcher folder, so
// `folder` serves for them too.
fs::path LauncherStoreLayout::record() const { return folder(entries::record); }
fs::path LauncherStoreLayout::owner_lock() const { return folder(entries::owner_lock); }
fs::path LauncherStoreLayout::cleanup() const { return folder(entries::cleanup); }

fs::path LauncherStoreLayout::version(std::string_view sha) const {
    return entries::in_folder(launcher, entries::versions, sha);
}
// `claim` reads this name back: a 64-digit digest gives a 69-character name, whose stem is again
// the version's key. The lease and both markers follow the same pattern.
fs::path LauncherStoreLayout::descriptor(std::string_view sha) const {
    return entries::in_folder(launcher, entries::manifests, std::string(sha) + ".json");
}
fs::path LauncherStoreLayout::version_lease(std::string_view sha) const {
    return entries::in_folder(launcher, entries::version_leases, std::string(sha) + ".lock");
}
fs::path LauncherStoreLayout::failure_marker(std::string_view sha) const {
    return entries::in_folder(launcher, entries::rejected, std::string(sha) + ".json");
}

fs::path LauncherStoreLayout::interruption_marker(std::string_view sha) const {
    return entries::in_folder(launcher, entries::interrupted, std::string(sha) + ".json");
}

fs::path LauncherStoreLayout::startup_lease(std::string_view nonce) const {
    return entries::in_folder(launcher, entries::attempt_leases, std::string(nonce) + ".lock");
}
fs::path LauncherStoreLayout::startup_ack(std::string_view nonce) const {
    return entries::in_folder(launcher, entries::attempt_leases, std::string(nonce) + ".json");
}
// Has the same file name as `startup_ack`; only the folder tells the two apart.
fs::path LauncherStoreLayout::health_record(std::string_view nonce) const {
    return entries::in_folder(launcher, entries::health, std::string(nonce) + ".json");
}

// The folder bears the bare nonce and its intent adds ".json", so `claim` gives both the same
// owner and key and they can be matched.
fs::path LauncherStoreLayout::staging_folder(std::string_view nonce) const {
    return entries::in_folder(launcher, entries::staging, nonce);
}
fs::path LauncherStoreLayout::intent(std::string_view nonce) const {
    return entries::in_folder(launcher, entries::intents, std::string(nonce) + ".json");
}

// `relative` may reach deeper than one level, while `claim` sees only the entry directly in
// `downloads`: for "a/b" it is asked about "a".
fs::path LauncherStoreLayout::download(std::string_view relative) const {
    return entries::in_folder(launcher, entries::downloads, relative);
}

}  // namespace zarnu
