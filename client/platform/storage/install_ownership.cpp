/*
 * Builds, checks and acts on two JSON records that tie a staging folder to one manifest, one
 * versions folder and one directory identity. A preparation starts with a null identity, gets it
 * once the folder exists, and is followed by a readiness record made before the folder is renamed
 * to its version's place. The clean-ups validate the record again, match it to the manifest and
 * paths, prove that the tree on disk is the recorded one, and only then delete. Doubt at any of
 * these steps throws and leaves the folders alone.
 */
#include "platform/storage/install_ownership.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* preparation_kind = "zarnu-install-preparation";
constexpr const char* ready_kind = "zarnu-install-ready";
constexpr const char* preparation_state = "install_preparation_state";
constexpr const char* ready_state = "install_ready_state";
constexpr std::size_t max_record_bytes = 16384;
// Applied twice, separately: to the distinct folders derived from the manifest and to the entries
// met on disk.
constexpr std::size_t max_cleanup_entries = 250000;

// The schema is judged before the shape, so a record with another integer version fails
// "unsupported_schema" even when its members differ. A missing member makes at() throw, which the
// caller below turns into the state error.
void validate_document_members(const json& record, bool preparation, const std::string& state) {
    require(record.is_object() && record.contains("schema_version") && record.at("schema_version").is_number_integer(),
            state, "Installation ownership has no known schema");
    require(record.at("schema_version") == 1, "unsupported_schema",
            "Unknown installation ownership schema was preserved");
    // The exact sizes shut out extra members: each of the five, and each of the reference's four,
    // is also read by name, so none can be missing or renamed.
    require(record.size() == 5 && record.at("kind") == (preparation ? preparation_kind : ready_kind) &&
                record.at("versions_path").is_string() && record.at("reference").is_object() &&
                record.at("reference").size() == 4,
            state, "Unknown installation ownership contract was preserved");

    const json& identity = record.at("staging_identity");
    // Null is allowed only in a preparation, before its folder's identity is known. Both numbers
    // must be unsigned, so reading them as 64-bit values later cannot wrap a negative one.
    if (!(preparation && identity.is_null())) {
        require(identity.is_array() && identity.size() == 2 && identity.at(0).is_number_unsigned() &&
                    identity.at(1).is_number_unsigned(),
                state, "Invalid prepared directory identity");
    }

    const fs::path versions = path_from_utf8(record.at("versions_path").get<std::string>());
    // A path such as /a/../b is refused because it normalizes to /b. Later binding compares paths
    // by plain equality, which needs one spelling.
    require(versions.has_root_directory() && versions == versions.lexically_normal(), state,
            "Prepared storage path is not absolute and normalized");

    const json& reference = record.at("reference");
    for (const char* member : {"version", "build_id", "manifest_ref", "manifest_target"}) {
        require(reference.at(member).is_string(), state, "Installation ownership reference is malformed");
    }
    validate_identifier(reference.at("version").get<std::string>());
    validate_identifier(reference.at("build_id").get<std::string>());
    require(is_lower_hex(reference.at("manifest_ref").get<std::string>(), 64), state,
            "Installation ownership needs an exact manifest digest");
    // An empty target is accepted as it stands; any other must pass the relative path check.
    const std::string target = reference.at("manifest_target").get<std::string>();
    if (!target.empty()) validate_relative_path(target, true);

    // Measured on the compact dump, so whitespace in a stored record does not count.
    require(record.dump().size() <= max_record_bytes, "size_limit",
            "Installation ownership exceeds its bounded format");
}

void validate_install_document(const json& record, bool preparation) {
    const std::string state = preparation ? preparation_state : ready_state;
    // Only JSON access and type errors are translated here. An Error from the checks passes
    // through with its own code, such as "size_limit".
    try {
        validate_document_members(record, preparation, state);
    } catch (const json::exception&) {
        throw Error(state, "Malformed installation ownership was preserved");
    }
}

// What a record binds the game manifest by: the SHA-256 of its compact document.
std::string manifest_digest(const GameManifest& game) { return digest(game.document.dump(), "sha256"); }

// Makes the path absolute and normalized because the validator refuses any other form.
std::string versions_text(const fs::path& versions_path) {
    return path_utf8(fs::absolute(versions_path).lexically_normal());
}

json new_record(const char* kind, const json& reference, const fs::path& versions_path, json identity) {
    return {{"schema_version", 1},
            {"kind", kind},
            {"reference", reference},
            {"versions_path", versions_text(versions_path)},
            {"staging_identity", std::move(identity)}};
}

json identity_value(const DirectoryIdentity& identity) { return json::array({identity[0], identity[1]}); }

// Needs a validated, non-null pair. Element 0 is the volume, which some checks compare alone.
DirectoryIdentity identity_of(const json& value) {
    return {value.at(0).get<std::uint64_t>(), value.at(1).get<std::uint64_t>()};
}

// With versions_path /data/versions and version 1.2, the destination must be exactly
// /data/versions/1.2 and the source any folder named 1.2. The comparison is lexical, so callers
// must pass the destination in the record's normalized spelling.
bool binds(const GameManifest& game, const json& record, const fs::path& source, const fs::path& destination) {
    const json& reference = record.at("reference");
    const fs::path version = path_from_utf8(reference.at("version").get<std::string>());
    const fs::path versions = path_from_utf8(record.at("versions_path").get<std::string>());
    return reference.at("manifest_ref") == manifest_digest(game) && reference.at("build_id") == game.build_id &&
           game.platform == native_platform() && destination == versions / version && source.filename() == version;
}

// Whether `root` exists and holds nothing that the manifest could not have
// produced there: its folders and single-link files no longer than declared.
// A partly extracted tree passes; anything else stops the clean-up first.
bool ready_tree(const GameManifest& game, const fs::path& root, const DirectoryIdentity& identity) {
    // Checked before looking for the root, so that a root missing because another volume now sits
    // there is not taken for one already removed.
    require(inspect_storage_directory(tree_root(root).parent_path())[0] == identity[0], "allocation_changed",
            "Prepared storage volume changed");
    if (!entry_exists(root)) return false;
    require(inspect_storage_directory(root) == identity, "allocation_changed",
            "Prepared directory identity changed; preserve its replacement");

    std::set<std::string> managed_folders;
    for (const auto& [key, file] : game.files) {
        // The manifest lists files only, so the allowed folders are derived from their parents:
        // a/b/c.txt allows a/b and a. The set drops repeats, so the bound counts distinct folders.
        for (fs::path folder = path_from_utf8(key).parent_path(); !folder.empty(); folder = folder.parent_path()) {
            managed_folders.insert(path_utf8(folder));
            require(managed_folders.size() <= max_cleanup_entries, "size_limit",
                    "Prepared directory inventory exceeds its bound");
        }
    }

    walk_tree(root, max_cleanup_entries, "Prepared cleanup entry count exceeds its bound",
              [&](const fs::directory_entry& entry, const std::string& text) {
                  // The entry's own status is used, so a symbolic link is neither folder nor
                  // regular file and is refused even when its name is listed.
                  const fs::file_status own = entry.symlink_status();
                  if (fs::is_directory(own)) {
                      require(managed_folders.contains(text), "unexpected_file",
                              "Prepared cleanup preserves unmanaged directories");
                      return;
                  }
                  const auto listed = game.files.find(text);
                  // The order matters: the listing is confirmed before its length is read. A file
                  // declared as 100 bytes may hold 0 to 100 here; 101 stops the clean-up.
                  require(fs::is_regular_file(own) && listed != game.files.end() && entry.hard_link_count() == 1 &&
                              entry.file_size() <= listed->second.length,
                          "unexpected_file", "Prepared cleanup preserves unmanaged, linked or oversized files");
              });

    // Without this second look, the walk could have approved the contents of a folder swapped in
    // after the first.
    require(inspect_storage_directory(root) == identity, "allocation_changed",
            "Prepared directory changed during cleanup validation");
    return true;
}

// The parent is synchronized even when nothing is removed, so an absence left by an interrupted
// earlier clean-up also becomes durable. The identity is read only when removing.
void dispose_install_root(const fs::path& root, const DirectoryIdentity& identity, bool remove) {
    if (remove) {
        // The last look before deleting: a root swapped since the walk is preserved.
        require(inspect_storage_directory(root) == identity, "allocation_changed",
                "Prepared directory changed before disposal");
        remove_plain_tree(root);
    }
    sync_directory(tree_root(root).parent_path());
}

// A dangling link counts as remaining, and so does any failure other than ENOENT, because absence
// was then not shown. An empty path means there is nothing to look for.
bool something_remains(const fs::path& path) {
    if (path.empty()) return false;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return true;
    return errno != ENOENT;
}

}  // namespace

void validate_install_ready(const json& record) { validate_install_document(record, false); }

// A null readiness record checks the preparation alone. With one present, the preparation must
// already hold its identity, since a null could not equal the required pair.
void validate_install_preparation(const json& preparation, const json& ready) {
    validate_install_document(preparation, true);
    if (ready.is_null()) return;
    validate_install_document(ready, false);
    for (const char* member : {"reference", "versions_path", "staging_identity"}) {
        require(preparation.at(member) == ready.at(member), preparation_state,
                "Readiness differs from recorded preparation ownership");
    }
}

json make_install_preparation(const GameManifest& game, const json& reference, const fs::path& versions_path) {
    json record = new_record(preparation_kind, reference, versions_path, nullptr);
    // Validated before the lookups below, which use operator[] and rely on these members being
    // present.
    validate_install_preparation(record);
    require(record["reference"]["manifest_ref"] == manifest_digest(game) &&
                record["reference"]["build_id"] == game.build_id && game.platform == native_platform(),
            preparation_state, "Preparation differs from its saved verified manifest");
    return record;
}

// Works once per record, from null to a pair. The change is made and validated on a copy, so a
// failure leaves the caller's record as it was.
void record_install_preparation(json& record, const DirectoryIdentity& identity) {
    validate_install_preparation(record);
    require(record.at("staging_identity").is_null(), preparation_state,
            "Prepared directory ownership is already recorded");
    json updated = record;
    updated["staging_identity"] = identity_value(identity);
    validate_install_preparation(updated);
    record = std::move(updated);
}

// Call this after the tree is filled and before it is moved. The tree is validated against the
// manifest first, then the destination must be free and on the same volume.
json make_install_ready(const GameManifest& game, const json& reference, const fs::path& versions_path,
                        const ReservedTree& tree) {
    json record = new_record(ready_kind, reference, versions_path, identity_value(tree.identity()));
    validate_install_document(record, false);
    const std::string version = record["reference"]["version"].get<std::string>();
    require(record["reference"]["manifest_ref"] == manifest_digest(game) &&
                record["reference"]["build_id"] == game.build_id,
            ready_state, "Readiness differs from its saved verified manifest");
    // The clean-up binding compares the source's last name with the version, so a tree under
    // another name could not be matched later.
    require(tree.root().filename() == path_from_utf8(version), ready_state,
            "Readiness differs from its prepared operation");
    tree.validate(game, tree.root());

    const fs::path destination = versions_path / path_from_utf8(version);
    require(!entry_exists(destination), "destination_exists",
            "Activation destination already exists; it was preserved");
    // The activation must be a rename within one volume.
    require(inspect_storage_directory(versions_path)[0] == tree.identity()[0], ready_state,
            "Activation storage differs from its prepared source");
    return record;
}

// Covers an install that has no readiness record yet. Activation comes after readiness, so an
// existing destination contradicts the record and nothing is touched.
void cleanup_prepared_install(const GameManifest& game, const json& preparation, const fs::path& source,
                              const fs::path& destination) {
    validate_install_preparation(preparation);
    require(binds(game, preparation, source, destination), preparation_state,
            "Preparation no longer binds this manifest, operation or storage");
    require(!entry_exists(destination), "allocation_changed",
            "An activation destination appeared before readiness; preserve all roots");

    const json& recorded = preparation.at("staging_identity");
    if (!recorded.is_null()) {
        const DirectoryIdentity identity = identity_of(recorded);
        // A missing root gives false and still reaches the synchronization; a foreign or changed
        // one throws before anything is deleted.
        const bool present = ready_tree(game, source, identity);
        dispose_install_root(source, identity, present);
        return;
    }
    // Without a recorded identity nothing proves that a root here is ours.
    require(!entry_exists(source), "allocation_changed",
            "Unrecorded preparation root was preserved");
    // The zero identity is a filler that is not read, because nothing is removed.
    dispose_install_root(source, {0, 0}, false);
}

// Handles both sides of the rename: before it only the source exists, after it only the
// destination. All the checks on both places run before the first removal. With keep_destination,
// an activated folder must still match its identity, but its contents are neither walked nor
// removed.
void cleanup_ready_install(const GameManifest& game, const json& ready, const fs::path& source,
                           const fs::path& destination, bool keep_destination) {
    validate_install_document(ready, false);
    require(binds(game, ready, source, destination), ready_state,
            "Readiness no longer binds this manifest, operation or storage");
    const DirectoryIdentity identity = identity_of(ready.at("staging_identity"));
    const bool source_present = ready_tree(game, source, identity);

    const fs::path versions = path_from_utf8(ready.at("versions_path").get<std::string>());
    require(inspect_storage_directory(versions)[0] == identity[0], "allocation_changed",
            "Activation storage volume changed");

    const bool destination_present = entry_exists(destination);
    if (destination_present) {
        // The activation moved the staging root itself, so it keeps its identity.
        require(inspect_storage_directory(destination) == identity, "allocation_changed",
                "Activation directory identity changed; preserve its replacement");
        if (!keep_destination) ready_tree(game, destination, identity);
    }
    // A rename leaves the directory in one place, so finding both means the state is not one this
    // record describes.
    require(!(source_present && destination_present), "allocation_changed",
            "Prepared source reappeared after activation");

    dispose_install_root(source, identity, source_present);
    if (!keep_destination) dispose_install_root(destination, identity, destination_present);
}

// Reports leftovers instead of throwing. Only the first path is removed; the second is merely
// looked at. A removal that throws counts as residue without another look, and an empty tree path
// skips the removal.
bool cleanup_install_preparation(const fs::path& tree_path, const fs::path& other_path) {
    bool residue = false;
    if (!tree_path.empty()) {
        try {
            remove_plain_tree(tree_path);
            residue = something_remains(tree_path);
        } catch (...) {
            residue = true;
        }
    }
    return something_remains(other_path) || residue;
}

}  // namespace zarnu
