#pragma once

// The repository client of one trust folder: it keeps the last verified copy
// of every role, byte for byte as received, brings it up to date and answers
// which targets the repository authorizes. It holds the folder's lock for its
// whole life, so two processes never update one trust cache at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/files/file_lock.hpp"
#include "transport/transport.hpp"
#include "tuf/target_download.hpp"
#include "tuf/tuf_limits.hpp"
#include "tuf/tuf_verification.hpp"

namespace zarnu {

using TufClock = std::function<std::chrono::sys_time<std::chrono::microseconds>()>;

// Where a role's cached document lives: top-level roles by name, delegated
// roles under the SHA-256 of their name so any name is one flat file.
std::filesystem::path role_cache(const std::filesystem::path& directory, std::string_view role);

// Fails "expired_metadata" unless the document expires strictly after `now`.
void unexpired(const nlohmann::json& document, TufTime now);

// The keys of a root's timestamp and snapshot roles, by key id; a change of
// them makes the cached timestamp and snapshot worthless.
nlohmann::json online_keys(const nlohmann::json& root);

class TufClient {
public:
    // Opens a trust folder that `initialize` prepared and checks its root
    // against itself; the transports must outlive the client.
    TufClient(std::filesystem::path directory, Transport& metadata_transport, Transport& target_transport,
              TufLimits limits, TufClock clock);

    // Installs the first trusted root of a trust folder.
    static void initialize(const std::filesystem::path& directory, std::string_view root_text);

    // One update cycle: newer roots, then the timestamp and what it selects.
    void refresh();
    // The signed description of a target the repository authorizes.
    nlohmann::json target(std::string_view path);
    // Brings a target into `folder` verified and returns where it lies; see
    // target_download.cpp.
    std::filesystem::path download(std::string_view path, const std::filesystem::path& folder,
                                   ProgressCallback progress, DownloadEventHandler on_event,
                                   TufDownloadOptions options);

    void persist(std::string_view role, std::string_view bytes);
    // The cached document of a role, or nothing when none is cached.
    std::optional<nlohmann::json> local(std::string_view role);
    // Finishes a rotation of the online keys whose marker still exists.
    void clear_rotated_state();
    // Removes the temporaries of trusted-file writes that a stop cut short,
    // whatever stands under their names; under the trust lock.
    void clear_interrupted_writes();

    void load_selected_metadata();
    // The verified document of a role below the timestamp, from the cache
    // while the cached copy still matches its reference.
    nlohmann::json load_role(std::string_view role, const nlohmann::json& reference, const nlohmann::json& keys,
                             const nlohmann::json& authority, std::string_view type);

private:
    std::optional<nlohmann::json> visit(std::string_view path, std::string_view role, const nlohmann::json& document,
                                        std::set<std::string, std::less<>>& visited, bool& terminated);
    // Accepts newer roots until none is left or root_updates is reached.
    void update_root();
    void accept_timestamp(const TransportResponse& response);
    // `local` of a role whose cached document must also have the shape of
    // `type`; a stored document of any other shape is as malformed as broken
    // JSON and fails the same way.
    std::optional<nlohmann::json> trusted_local(std::string_view role, std::string_view type);
    nlohmann::json accept_role_bytes(std::string_view bytes, const nlohmann::json& reference,
                                     const nlohmann::json& keys, const nlohmann::json& authority,
                                     std::string_view type) const;
    std::string request_name(std::string_view role, const nlohmann::json& reference) const;

    std::filesystem::path directory;
    FileLock lock;
    Transport& metadata_transport;
    Transport& target_transport;
    TufLimits limits;
    TufClock clock;
    TufTime now = 0;
    nlohmann::json root;
    nlohmann::json timestamp;
    nlohmann::json snapshot;
    nlohmann::json targets;
    bool refreshed = false;
    bool selected_loaded = false;
    std::optional<std::string> pending_snapshot;
};

}  // namespace zarnu
