#pragma once

// The names of the launcher store's entries, below the data folder's
// `launcher/`. They sit below the downloads, which keep their files in two
// of the store's folders; what each entry of a folder belongs to is the
// store's own layout's to say (app/store/launcher_store_layout.hpp).

#include <filesystem>
#include <string_view>

namespace zarnu {

namespace store_entries {

// At the top of `launcher/`.
inline constexpr const char* record = "installation.json";
inline constexpr const char* owner_lock = "bootstrap.lock";
inline constexpr const char* start_marker = "start-attempt.json";
inline constexpr const char* cleanup = "cleanup.json";

// The store's folders.
inline constexpr const char* versions = "versions";
inline constexpr const char* manifests = "manifests";
inline constexpr const char* downloads = "downloads";
inline constexpr const char* download_intents = "download-intents";
inline constexpr const char* staging = "staging";
inline constexpr const char* intents = "intents";
inline constexpr const char* health = "health";
inline constexpr const char* leases = "leases";
inline constexpr const char* version_leases = "leases/versions";
inline constexpr const char* attempt_leases = "leases/attempts";
// Made by the first failed start, not by the store's opening.
inline constexpr const char* rejected = "rejected";
// Made by the first start the user's session ended after its health report.
inline constexpr const char* interrupted = "interrupted";

// `relative` in the store folder `folder` of the store at `launcher`, every
// part of it a portable name and none a link (`safe_join`).
std::filesystem::path in_folder(const std::filesystem::path& launcher, std::string_view folder,
                                std::string_view relative);

}  // namespace store_entries

}  // namespace zarnu
