#include "tuf/tuf_client.hpp"

#include <string>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"
#include "tuf/metadata_shapes.hpp"

namespace zarnu {

namespace {

const char* const lock_name = ".lock";
const char* const rotation_marker = "root-invalidation.json";

bool is_json_code(const std::string& code) {
    return code == "invalid_json" || code == "duplicate_key" || code == "depth_limit" || code == "invalid_number";
}

Error malformed_cache(std::string_view role) {
    return Error("invalid_trusted_metadata",
                 "Stored " + std::string(role) + " metadata is malformed; preserve and restore trusted state");
}

void verify_own_root(const nlohmann::json& document) {
    shape(document, "root");
    const nlohmann::json& signed_part = document.at("signed");
    verify_threshold(document, signed_part.at("keys"), signed_part.at("roles").at("root"));
}

// What a write of a trusted file that a stop cut short left beside it. Only
// the holder of the trust lock writes there, so none is still being written.
bool interrupted_write(const std::string& name) {
    constexpr std::size_t temporary_suffix = 37;  // ".", 32 hexadecimal characters, ".tmp"
    if (name.size() <= temporary_suffix) return false;
    const std::string target = name.substr(0, name.size() - temporary_suffix);
    return target.ends_with(".json") && is_write_temporary(name, target);
}

}  // namespace

std::filesystem::path role_cache(const std::filesystem::path& directory, std::string_view role) {
    const bool top_level = role == "root" || role == "timestamp" || role == "snapshot" || role == "targets";
    const std::string name = top_level ? std::string(role) + ".json" : "delegated-" + digest(role, "sha256") + ".json";
    return safe_join(directory, name, false);
}

TufClient::TufClient(std::filesystem::path directory_, Transport& metadata_transport_, Transport& target_transport_,
                     TufLimits limits_, TufClock clock_)
    : directory(std::move(directory_)),
      lock(directory / lock_name, false, LockMode::exclusive),
      metadata_transport(metadata_transport_),
      target_transport(target_transport_),
      limits(limits_),
      clock(std::move(clock_)) {
    root = parse_json(read_file(directory / "root.json", limits.root_bytes), TufLimits::cached_root_parse_bytes);
    verify_own_root(root);
    clear_interrupted_writes();
    // An earlier process may have stopped between storing a rotated root and
    // dropping the metadata of the replaced online keys.
    clear_rotated_state();
}

void TufClient::initialize(const std::filesystem::path& directory, std::string_view root_text) {
    const FileLock lock(directory / lock_name, false, LockMode::exclusive);
    require(!entry_exists(directory / "root.json"), "already_initialized",
            "Trusted root is already initialized");
    verify_own_root(parse_json(root_text, TufLimits::initial_root_bytes));
    atomic_write(directory / "root.json", root_text);
}

void TufClient::persist(std::string_view role, std::string_view bytes) { atomic_write(role_cache(directory, role), bytes); }

std::optional<nlohmann::json> TufClient::local(std::string_view role) {
    const std::filesystem::path path = role_cache(directory, role);
    if (!entry_exists(path)) return std::nullopt;
    try {
        return parse_json(read_file(path, limits.metadata_bytes), limits.metadata_bytes);
    } catch (const Error& error) {
        if (is_json_code(error.code)) throw malformed_cache(role);
        throw;
    } catch (const nlohmann::json::exception&) {
        throw malformed_cache(role);
    }
}

std::optional<nlohmann::json> TufClient::trusted_local(std::string_view role, std::string_view type) {
    std::optional<nlohmann::json> document = local(role);
    if (!document) return document;
    try {
        shape(*document, type);
    } catch (const Error&) {
        // The stored file stays as it is, for the user to restore.
        throw malformed_cache(role);
    }
    return document;
}

void TufClient::clear_interrupted_writes() {
    bool removed = false;
    for (const std::string& name : folder_names(directory)) {
        if (!interrupted_write(name)) continue;
        remove_tree(directory / name);
        removed = true;
    }
    if (removed) sync_directory(directory);
}

void TufClient::clear_rotated_state() {
    const std::filesystem::path marker = directory / rotation_marker;
    if (!entry_exists(marker)) return;
    remove_entry(directory / "timestamp.json");
    remove_entry(directory / "snapshot.json");
    // The marker goes only once the removals are durable: a crash leaves
    // either the marker, and the next client repeats them, or neither.
    sync_directory(directory);
    remove_durably(marker);
}

}  // namespace zarnu
