#pragma once

// Install ownership records: the proof a later run uses to decide which roots
// of an interrupted game install it may delete.
//
// A preparation record ("zarnu-install-preparation") is made before the
// staging root exists and then records the root's directory identity; a ready
// record ("zarnu-install-ready") is made once the reserved tree is complete and
// the activation destination is still free. Each binds one verified game
// manifest (the SHA-256 of its compact document), one version and one versions
// folder. The clean-ups delete a root only when record, manifest and disk all
// agree; anything else is preserved and reported. Keeping the records is the
// caller's business: nothing here writes one to disk.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "domain/game_manifest.hpp"
#include "platform/storage/reserved_tree.hpp"
#include "platform/storage/storage_volume.hpp"

namespace zarnu {

// Throws unless `record` is a valid ready record.
void validate_install_ready(const nlohmann::json& record);

// Throws unless `preparation` is a valid preparation record and, when `ready`
// is not null, `ready` is a valid ready record that matches it.
void validate_install_preparation(const nlohmann::json& preparation, const nlohmann::json& ready = nullptr);

// A new preparation record, with no staging identity yet, for a verified game
// manifest of this platform. `reference` holds "version", "build_id",
// "manifest_ref" and "manifest_target".
nlohmann::json make_install_preparation(const GameManifest& game, const nlohmann::json& reference,
                                        const std::filesystem::path& versions_path);

// Stores the staging root's identity; the record is left as it was on failure.
void record_install_preparation(nlohmann::json& record, const DirectoryIdentity& identity);

// A ready record for a complete reserved tree whose activation destination
// (versions_path / version) is still free and on the tree's volume.
nlohmann::json make_install_ready(const GameManifest& game, const nlohmann::json& reference,
                                  const std::filesystem::path& versions_path, const ReservedTree& tree);

// Removes the staging root that a preparation owns (or confirms that it never
// existed); refuses while an activation destination exists.
void cleanup_prepared_install(const GameManifest& game, const nlohmann::json& preparation,
                              const std::filesystem::path& source, const std::filesystem::path& destination);

// Removes what a ready record owns: a staging root that still exists and,
// unless keep_destination, the activated destination.
void cleanup_ready_install(const GameManifest& game, const nlohmann::json& ready, const std::filesystem::path& source,
                           const std::filesystem::path& destination, bool keep_destination);

// Best-effort sweep: removes the plain tree at tree_path (may be empty) and
// answers whether anything remains there or at other_path, which is only
// looked at. Never throws for a failed removal.
bool cleanup_install_preparation(const std::filesystem::path& tree_path, const std::filesystem::path& other_path);

}  // namespace zarnu
