// The first launcher version of a fresh installation, put into a brand-new
// store from the installer's sealed package instead of the repository.

#include <string>

#include "app/data_folder/launcher_version_reference.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "platform/storage/storage_volume.hpp"

namespace zarnu {

nlohmann::json LauncherStore::seed_initial(std::string_view descriptor, const std::filesystem::path& archive,
                                           ProgressCallback progress) {
    const auto lock = owner();
    auto record = load();

    // Only a store that never held anything may be seeded: a seeding that
    // failed half-way leaves its files, and a retry must not build on them.
    const LauncherStoreLayout layout(launcher);
    const bool fresh = record.is_default() && std::filesystem::is_empty(layout.folder(store_entries::manifests)) &&
                       std::filesystem::is_empty(layout.folder(store_entries::versions));
    require(fresh, "already_installed", "Initial launcher seeding requires a new owned profile");

    const auto manifest = LauncherManifest::parse(parse_json(descriptor, launcher_descriptor_limit));
    require(manifest.platform == native_platform(), "launcher_incompatible",
            "Initial launcher targets another native platform");

    const auto sha = digest(descriptor, "sha256");
    const LauncherVersionReference reference{manifest.build_id, sha};
    const auto version = payload(reference.to_json());
    require_path_room(root, version, manifest.longest_native_path());

    // The archive is already on local disk: only the expanded tree needs room.
    require_install_storage(plan_install_storage(manifest, inspect_storage_volume(launcher), true, 0, false),
                            "launcher");

    // The descriptor first and the record last, so the record names the
    // version only once every file of it is in place and verified.
    atomic_create(layout.descriptor(sha), descriptor);
    extract_snapshot(manifest, archive, version, progress, nullptr);
    verify_snapshot_tree(manifest, version, progress);

    record.candidate = reference;
    save(record);
    return reference.to_json();
}

}  // namespace zarnu
