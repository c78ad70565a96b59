/*
 * Finds the signed description of a target by walking delegations depth first from the top-level
 * targets document. target makes sure the metadata is refreshed and loaded before it calls visit,
 * which calls itself for delegated roles that cover the path. The visited set and the terminated
 * flag are shared by the whole walk, so a role is searched once and a terminating delegation ends
 * the search at all levels.
 */
#include <string>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/manifest_values.hpp"
#include "platform/paths/paths.hpp"
#include "tuf/tuf_client.hpp"

namespace zarnu {

namespace {

constexpr std::size_t max_hash_prefix_bytes = 64;

bool valid_hash_prefix(const std::string& prefix) {
    return !prefix.empty() && prefix.size() <= max_hash_prefix_bytes && is_lower_hex(prefix, prefix.size());
}

bool covers(const nlohmann::json& entry, std::string_view path) {
    if (entry.is_object() && entry.contains("paths")) {
        for (const auto& pattern : entry.at("paths"))
            if (path_pattern_matches(pattern.get_ref<const std::string&>(), path)) return true;
        return false;
    }
    // Reached only without a paths selector. The digest of the whole path is compared by its
    // leading digits: a digest starting 3fa9 is covered by the prefix 3f but not by 3fb.
    const std::string path_digest = digest(path, "sha256");
    for (const auto& element : entry.at("path_hash_prefixes")) {
        const std::string& prefix = element.get_ref<const std::string&>();
        require(valid_hash_prefix(prefix), "invalid_metadata", "Invalid delegation hash prefix");
        if (path_digest.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

nlohmann::json TufClient::target(std::string_view path) {
    validate_relative_path(path, false);
    if (!refreshed) refresh();
    if (!selected_loaded) load_selected_metadata();
    std::set<std::string, std::less<>> visited;
    bool terminated = false;
    const std::optional<nlohmann::json> found = visit(path, "targets", targets, visited, terminated);
    require(found.has_value(), "target_not_found", "Target is not authorized by the repository: " + std::string(path));
    length(*found);
    require(found->contains("hashes") && found->at("hashes").is_object() && !found->at("hashes").empty(),
            "invalid_hashes", "Target has no authenticated hashes");
    return *found;
}

std::optional<nlohmann::json> TufClient::visit(std::string_view path, std::string_view role,
                                               const nlohmann::json& document,
                                               std::set<std::string, std::less<>>& visited, bool& terminated) {
    if (visited.contains(role)) return std::nullopt;
    // The set counts roles over the whole walk, not the depth of the recursion.
    require(visited.size() < limits.visited_roles, "delegation_limit", "Repository delegation limit reached");
    visited.emplace(role);

    const nlohmann::json& signed_part = document.at("signed");
    if (signed_part.contains("targets") && signed_part.at("targets").is_object()) {
        const nlohmann::json& listed = signed_part.at("targets");
        // A role's own listing wins over anything it delegates.
        if (const auto found = listed.find(std::string(path)); found != listed.end()) return *found;
    }
    if (!signed_part.is_object() || !signed_part.contains("delegations")) return std::nullopt;
    const nlohmann::json& delegations = signed_part.at("delegations");
    for (const auto& entry : delegations.at("roles")) {
        if (!covers(entry, path)) continue;
        const std::string& name = entry.at("name").get_ref<const std::string&>();
        if (!visited.contains(name)) {
            // Tested before load_role so that no role is loaded once the limit leaves no room to
            // visit it.
            require(visited.size() < limits.visited_roles, "delegation_limit", "Repository delegation limit reached");
            const nlohmann::json& meta = snapshot.at("signed").at("meta");
            require(meta.is_object() && meta.contains(name + ".json"), "missing_role",
                    "Delegated role is absent from the authenticated snapshot");
            const nlohmann::json delegated =
                load_role(name, meta.at(name + ".json"), delegations.at("keys"), entry, "targets");
            if (std::optional<nlohmann::json> found = visit(path, name, delegated, visited, terminated)) return found;
            // Set by a deeper call: the entries that follow at this level are skipped too.
            if (terminated) return std::nullopt;
        }
        // Applies even when the role was visited earlier. With entries A (terminating) and B both
        // covering the path, a miss in A means B is not asked.
        if (entry.at("terminating").get<bool>()) {
            terminated = true;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace zarnu
