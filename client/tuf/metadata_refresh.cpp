/*
 * Brings the trusted metadata up to date from the root down: root, timestamp, snapshot, then
 * targets. The root supplies the keys for each signature check, and a parent document names the
 * version, and optionally the length and hashes, of the snapshot and targets. refresh() starts the
 * sequence, and each step reads the members the one before it stored, so the order cannot change.
 * Accepted documents are also written to the role caches, which later serve as the floor for
 * rollback checks. A failure throws and leaves refreshed false.
 */
#include <limits>
#include <string>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "tuf/metadata_shapes.hpp"
#include "tuf/tuf_client.hpp"

namespace zarnu {

namespace {

std::uint64_t version_of(const nlohmann::json& document) { return positive_version(document.at("signed").at("version")); }

std::uint64_t snapshot_version_in(const nlohmann::json& timestamp) {
    return positive_version(timestamp.at("signed").at("meta").at("snapshot.json").at("version"));
}

// Only the keys listed for a role count, so keys merely present in the root
// do not make a rotation.
nlohmann::json role_keys(const nlohmann::json& signed_part, const char* role) {
    // Mapping each id to its key makes the comparison ignore the order and repetition of ids, yet
    // notice a different key under the same id. A listed id without a key throws.
    nlohmann::json keys = nlohmann::json::object();
    for (const auto& keyid : signed_part.at("roles").at(role).at("keyids")) {
        const std::string& id = keyid.get_ref<const std::string&>();
        keys[id] = signed_part.at("keys").at(id);
    }
    return keys;
}

}  // namespace

void unexpired(const nlohmann::json& document, TufTime now) {
    // The comparison is strict, so a document expiring exactly now is already expired.
    require(parse_tuf_time(document.at("signed").at("expires").get_ref<const std::string&>()) > now, "expired_metadata",
            "Repository metadata has expired; previously installed games remain playable");
}

// update_root() compares this value between two roots to detect a rotation. A change to the
// targets keys or to a threshold alone leaves it equal.
nlohmann::json online_keys(const nlohmann::json& root) {
    const nlohmann::json& signed_part = root.at("signed");
    return {{"snapshot", role_keys(signed_part, "snapshot")}, {"timestamp", role_keys(signed_part, "timestamp")}};
}

void TufClient::refresh() {
    // The flags are cleared before anything can throw, so a failed refresh cannot pass for the
    // previous successful one.
    refreshed = false;
    selected_loaded = false;
    pending_snapshot.reset();
    // The time is taken once, so every document of this refresh is judged against the same
    // instant.
    now = clock().time_since_epoch().count();
    if (limits.root_updates > 0) update_root();
    // Expiry is checked after the root updates, because an expired root may still vouch for its
    // successor; only the last one has to be current.
    unexpired(root, now);

    const TransportResponse response = metadata_transport.get("timestamp.json", limits.timestamp_bytes);
    require(response.status == 200, "http_status", "Could not download timestamp metadata");
    accept_timestamp(response);
}

// Walks forward one version at a time: from root 3 it asks for 4.root.json, then 5.root.json. A
// 403 or 404 means there is no newer root and ends the walk normally, as does reaching the update
// limit.
void TufClient::update_root() {
    for (std::uint64_t accepted = 0; accepted < limits.root_updates; ++accepted) {
        const std::uint64_t version = version_of(root);
        // Adding 1 to the largest value would wrap to 0.
        require(version != std::numeric_limits<std::uint64_t>::max(), "invalid_version",
                "Root version cannot be incremented");
        const TransportResponse response =
            metadata_transport.get(std::to_string(version + 1) + ".root.json", limits.root_bytes);
        if (response.status == 403 || response.status == 404) return;
        require(response.status == 200, "http_status", "Could not download next trusted root");

        const nlohmann::json next = parse_json(response.body, limits.root_bytes);
        shape(next, "root");
        // The old root's keys vouch for the new one, and the new one for itself.
        verify_threshold(next, root.at("signed").at("keys"), root.at("signed").at("roles").at("root"));
        verify_threshold(next, next.at("signed").at("keys"), next.at("signed").at("roles").at("root"));
        // The requested file name proves nothing about the content, so the signed version itself
        // must be the next one.
        require(version_of(next) == version + 1, "rollback", "Root version is not exactly the next version");

        // This has to be computed while root still holds the old document. The invalidation record
        // is written before the new root, so an interruption between the two writes still leaves
        // the rotation noted on disk.
        const bool changed = online_keys(root) != online_keys(next);
        if (changed) atomic_write(directory / "root-invalidation.json", nlohmann::json{{"version", version + 1}}.dump());
        atomic_write(role_cache(directory, "root"), response.body);
        root = next;
        if (changed) clear_rotated_state();
    }
}

void TufClient::accept_timestamp(const TransportResponse& response) {
    const nlohmann::json fresh = parse_json(response.body, limits.timestamp_bytes);
    shape(fresh, "timestamp");
    verify_threshold(fresh, root.at("signed").at("keys"), root.at("signed").at("roles").at("timestamp"));

    if (const std::optional<nlohmann::json> cached = trusted_local("timestamp", "timestamp")) {
        require(version_of(fresh) >= version_of(*cached), "rollback", "Timestamp version went backwards");
        // With an equal version nothing below runs, so selected_loaded stays false until
        // load_selected_metadata() is called, which also checks this timestamp's expiry.
        if (version_of(fresh) == version_of(*cached)) {
            // The server's copy passed the signature check above; the cached
            // one, equal in version, stays as it is.
            timestamp = *cached;
            refreshed = true;
            return;
        }
        // A newer timestamp may not point backwards: if the cached one names snapshot 12, a fresh
        // one naming 11 is refused.
        require(snapshot_version_in(fresh) >= snapshot_version_in(*cached), "rollback",
                "Timestamp references an older snapshot");
        unexpired(fresh, now);
        trusted_local("snapshot", "snapshot");
    } else {
        unexpired(fresh, now);
    }
    // Saved before the snapshot and targets are loaded. If they fail, this timestamp is already on
    // disk for the next comparison, but refreshed stays false.
    atomic_write(role_cache(directory, "timestamp"), response.body);
    timestamp = fresh;
    load_selected_metadata();
    refreshed = true;
}

void TufClient::load_selected_metadata() {
    unexpired(timestamp, now);
    pending_snapshot.reset();
    // The old snapshot is read before the new one can replace its cache file, since the rollback
    // check needs both.
    const std::optional<nlohmann::json> cached = trusted_local("snapshot", "snapshot");
    const nlohmann::json& signed_root = root.at("signed");
    snapshot = load_role("snapshot", timestamp.at("signed").at("meta").at("snapshot.json"), signed_root.at("keys"),
                         signed_root.at("roles").at("snapshot"), "snapshot");
    if (cached) {
        const nlohmann::json& meta = snapshot.at("signed").at("meta");
        // Each role known to the old snapshot must still be listed with at least its old version:
        // targets.json at 5 may stay or rise, but not drop to 4 or vanish. New roles are allowed.
        for (const auto& [name, reference] : cached->at("signed").at("meta").items()) {
            require(meta.contains(name) && positive_version(meta.at(name).at("version")) >=
                                               positive_version(reference.at("version")),
                    "rollback", "Snapshot removed or rolled back a known targets role");
        }
    }
    // This is set only when the snapshot was downloaded. Writing it after the loop keeps a
    // rolled-back snapshot from overwriting the cached one that exposed it.
    if (pending_snapshot) {
        atomic_write(role_cache(directory, "snapshot"), *pending_snapshot);
        pending_snapshot.reset();
    }
    targets = load_role("targets", snapshot.at("signed").at("meta").at("targets.json"), signed_root.at("keys"),
                        signed_root.at("roles").at("targets"), "targets");
    selected_loaded = true;
}

// For version 12 of targets this gives "12.targets.json" with consistent snapshots and
// "targets.json" without. A missing flag counts as false.
std::string TufClient::request_name(std::string_view role, const nlohmann::json& reference) const {
    const std::string file = std::string(role) + ".json";
    const nlohmann::json& signed_root = root.at("signed");
    const bool consistent = signed_root.contains("consistent_snapshot") && signed_root.at("consistent_snapshot").get<bool>();
    return consistent ? std::to_string(positive_version(reference.at("version"))) + "." + file : file;
}

// The cache is tried first and passes the same checks as a download, so a copy that still matches
// its parent saves the request.
nlohmann::json TufClient::load_role(std::string_view role, const nlohmann::json& reference, const nlohmann::json& keys,
                                    const nlohmann::json& authority, std::string_view type) {
    require(!role.empty() && role.size() <= TufLimits::max_role_name_bytes, "size_limit",
            "Metadata role name exceeds its bound");
    const std::filesystem::path cache = role_cache(directory, role);
    if (entry_exists(cache)) {
        // A cached copy that no longer matches is only passed over: it stays
        // for the user, and the download below replaces it once accepted.
        try {
            return accept_role_bytes(read_file(cache, limits.metadata_bytes), reference, keys, authority, type);
        } catch (const Error&) {
        } catch (const nlohmann::json::exception&) {
        }
    }
    std::uint64_t limit = limits.metadata_bytes;
    // A length stated by the parent can only tighten the general bound, never raise it.
    if (reference.is_object() && reference.contains("length")) limit = std::min(limit, length(reference));
    const TransportResponse response = metadata_transport.get_component(request_name(role, reference), limit);
    require(response.status == 200, "http_status", "Could not download metadata for role " + std::string(role));
    nlohmann::json document = accept_role_bytes(response.body, reference, keys, authority, type);
    // A snapshot is held back until load_selected_metadata() has compared it with the old one;
    // other roles are cached as soon as they are accepted.
    if (type == "snapshot") {
        pending_snapshot = response.body;
    } else {
        atomic_write(cache, response.body);
    }
    return document;
}

nlohmann::json TufClient::accept_role_bytes(std::string_view bytes, const nlohmann::json& reference,
                                            const nlohmann::json& keys, const nlohmann::json& authority,
                                            std::string_view type) const {
    // Length and hashes are optional in the reference, but checked on the raw bytes before parsing
    // when present. The version is mandatory, because at() throws without it.
    if (reference.contains("length"))
        require(bytes.size() == length(reference), "length_mismatch", "Metadata length does not match its parent");
    if (reference.contains("hashes")) {
        const nlohmann::json& hashes = reference.at("hashes");
        require(hashes.is_object() && !hashes.empty(), "invalid_hashes", "Metadata hashes must be a nonempty object");
        // Each listed hash has to match; one good digest does not excuse another.
        for (const auto& [algorithm, expected] : hashes.items()) {
            require(digest(bytes, algorithm) == expected.get<std::string>(), "hash_mismatch",
                    "Metadata hash does not match its parent");
        }
    }
    nlohmann::json document = parse_json(bytes, limits.metadata_bytes);
    shape(document, type);
    verify_threshold(document, keys, authority);
    // The version must equal the parent's exactly, so even a newer, correctly signed document is
    // refused.
    require(version_of(document) == positive_version(reference.at("version")), "version_mismatch",
            "Metadata version does not match its parent");
    unexpired(document, now);
    return document;
}

}  // namespace zarnu
