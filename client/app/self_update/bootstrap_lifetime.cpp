// Which images count as installed, and the lifetime lock they hold while they run.
#include "app/self_update/bootstrap_lifetime.hpp"

#include <string>

#include "app/data_folder/data_folder_layout.hpp"
#include "app/self_update/bootstrap_update_files.hpp"
#include "domain/error.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/install_completeness.hpp"

namespace zarnu {

namespace fs = std::filesystem;

using bootstrap_self_update::bootstrap_entry;

std::optional<fs::path> installed_data_root(const fs::path& image) {
    require(image.has_root_directory() && image == image.lexically_normal(), "unsafe_path",
            "Bootstrap image path must be absolute and normalized");
    const fs::path macos = image.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    const bool helper = image.filename() == "zarnu-shortcut" && macos.filename() == "MacOS" &&
                        contents.filename() == "Contents" && bundle.filename() == "ZarnuShortcut.app";
    const fs::path bin = helper ? bundle.parent_path() : image.parent_path();
    const fs::path bootstrap = bin.parent_path();
    const fs::path native = bootstrap.parent_path();
    if (bin.filename() != "bin" || bootstrap.filename() != data_entries::bootstrap ||
        native.filename() != data_entries::native)
        return std::nullopt;
    // Anything else that runs from an installed bin folder is refused rather
    // than treated as a foreign image that needs no lock.
    require(helper || path_utf8(image.filename()) == bootstrap_entry, "native_install_trust",
            "Unknown installed bootstrap entry");
    return native.parent_path();
}

std::unique_ptr<NativeFileLock> bootstrap_lifetime(const fs::path& image) {
    const std::optional<fs::path> root = installed_data_root(image);
    if (!root) return nullptr;
    require_complete_native_install(*root);
    return std::make_unique<NativeFileLock>(*root / native_bootstrap_lock_name, true, NativeLockSharing::lifetime,
                                            LockMode::shared);
}

}  // namespace zarnu
