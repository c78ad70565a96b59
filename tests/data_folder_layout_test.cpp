#include "app/data_folder/data_folder_layout.hpp"

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "platform/desktop/shortcuts.hpp"
#include "test_support.hpp"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;

// The platform layer writes the shortcut ledger and takes the bootstrap
// update's lock under names of its own, below the app that holds the layout:
// the layout must name the same entries, or the installer's clean-ups and
// checks would miss them.
TEST(DataFolderLayout, NamesTheEntriesThePlatformLayerWrites) {
    TempDir temp;
    DesktopHome home{temp.path()};
    const BootstrapLayout installation = make_installation(temp / "data");
    const DataPaths layout(installation.data_root);

    const fs::path entry = native_menu_entry(installation.data_root, "", "Zarnu");
    create_owned_native_shortcut(DesktopShortcut{installation.bootstrap, installation.data_root, "", "Zarnu"}, entry);
    EXPECT_EQ(owned_native_shortcuts(installation.data_root).size(), 1u);
    EXPECT_NE(read_text(layout.shortcut_ledger()).find(entry.string()), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(layout.shortcut_ledger_lock()));

    EXPECT_EQ(layout.native / data_entries::bootstrap_update_lock,
              installation.data_root / bootstrap_update_lock_name);
}

}  // namespace
}  // namespace zarnu::testing
