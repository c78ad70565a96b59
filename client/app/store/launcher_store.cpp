// Opening a launcher store: its folders as its layout names them.

#include "app/data_folder/data_folder_layout.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/storage_volume.hpp"


namespace zarnu {

// Links are resolved in the part of the path that exists, and the rest is only normalized as text.
// A not yet existing `/data/z/` has no filename and is cut to `/data/z`, while a bare `/` has no
// relative part and stays whole.
std::filesystem::path ordinary_root(const std::filesystem::path& path) {
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path)).lexically_normal();
    // A folder that does not exist yet keeps a trailing separator through the
    // canonical form; it names the same folder as the spelling without one.
    if (!canonical.has_filename() && canonical.has_relative_path()) canonical = canonical.parent_path();
    return safe_join(canonical.root_path(), path_utf8(canonical.relative_path()), false);
}

LauncherStore::LauncherStore(std::filesystem::path root) : LauncherStore(std::move(root), false) {}

// `launcher` is built from the member `root`, not from `root_`, which relies on `root` being
// declared first.
LauncherStore::LauncherStore(std::filesystem::path root_, bool skip_install_check)
    : root(ordinary_root(root_)), launcher(safe_join(root, data_entries::launcher, true)) {
    // Comes before any folder is created, so a refused installation gains none.
    if (!skip_install_check) require_complete_native_install(root);
    private_directory(launcher);
    const LauncherStoreLayout layout(launcher);
    for (const std::string& name : LauncherStoreLayout::created_folders()) private_directory(layout.folder(name));
    // The result is dropped; the call is made so that an unreadable record throws here.
    load();
}

LauncherStore::LauncherStore(std::filesystem::path root_, ExistingStore)
    : root(ordinary_root(root_)), launcher(safe_join(root, data_entries::launcher, true)) {
    require_complete_native_install(root);
    inspect_storage_directory(launcher);
    const LauncherStoreLayout layout(launcher);
    for (const std::string& name : LauncherStoreLayout::inspected_folders()) inspect_storage_directory(layout.folder(name));
    load();
}

// The installation check still runs, but folders and record are left alone, so damage there
// surfaces in a later call.
LauncherStore::LauncherStore(std::filesystem::path root_, LaunchView)
    : root(ordinary_root(root_)), launcher(safe_join(root, data_entries::launcher, true)) {
    require_complete_native_install(root);
}

std::unique_ptr<LauncherStore> LauncherStore::existing(std::filesystem::path root) {
    return std::make_unique<LauncherStore>(std::move(root), ExistingStore{});
}

std::unique_ptr<LauncherStore> LauncherStore::for_launch(std::filesystem::path root) {
    return std::make_unique<LauncherStore>(std::move(root), LaunchView{});
}

}  // namespace zarnu
