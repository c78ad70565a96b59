/*
 * Opens launcher stores over temporary data folders through the creating constructor, `existing`
 * and `for_launch`, and checks what each one creates, refuses or leaves alone. The tests take a
 * listing of the folder tree before and after an open, so a new entry, a changed mode or a folder
 * swapped for a link shows up as a difference between two sets. Tests of `existing` start from
 * four folders made by hand, while the constructor has to make the whole list in store_folders
 * itself. The last test decides from a file name alone which version a lease belongs to.
 */
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Relative to the data folder. Parents are listed as well as their children, because the number of
// entries (11) is compared with the size of a recursive listing.
const std::vector<std::string> store_folders = {
    "launcher",          "launcher/versions", "launcher/manifests",       "launcher/downloads",
    "launcher/download-intents", "launcher/staging", "launcher/intents", "launcher/health",
    "launcher/leases",   "launcher/leases/versions", "launcher/leases/attempts",
};

// Every path below `root`, relative, with its kind and permission bits.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> entries;
    // A missing root gives an empty set; the iterator below would throw on it.
    if (!fs::exists(root)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The status is that of the entry itself, so a link put in place of a folder changes the
        // entry even when it leads to a folder.
        const auto status = entry.symlink_status();
        entries.insert(entry.path().lexically_relative(root).string() + " " +
                       std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(static_cast<unsigned>(status.permissions())));
    }
    return entries;
}

// Masking with `all` drops the set-ID and sticky bits, so a comparison with owner_all means
// exactly 0700 among the rwx bits.
fs::perms mode(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// The least that `existing` accepts. The parent "launcher" comes along with the first folder;
// versions, staging, health and leases stay absent.
void make_existing_layout(const fs::path& data) {
    for (const auto* name : {"launcher/manifests", "launcher/downloads", "launcher/download-intents",
                             "launcher/intents"}) {
        fs::create_directories(data / name);
    }
}

TEST(LauncherStoreOpening, CreatingConstructorMakesThePrivateLayoutOnce) {
    TempDir dir;
    // Neither "new" nor "data" exists, so the constructor has to create two levels above
    // "launcher" and keep both private.
    const auto data = dir / "new" / "data";
    const LauncherStore store(data);

    EXPECT_EQ(store.root, data);
    EXPECT_EQ(store.launcher, data / "launcher");
    EXPECT_EQ(mode(dir / "new"), fs::perms::owner_all);
    EXPECT_EQ(mode(data), fs::perms::owner_all);
    for (const auto& name : store_folders) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / name)));
        EXPECT_EQ(mode(data / name), fs::perms::owner_all);
    }
    // The loop above shows that each expected folder is there; the equal count then shows that
    // nothing else is.
    const auto first = listing(data);
    EXPECT_EQ(first.size(), store_folders.size()) << "no record or lock before the first save";

    // Opening again must change no path, type or mode. The listing does not compare contents or
    // times.
    const LauncherStore again(data);
    EXPECT_EQ(listing(data), first);
}

TEST(LauncherStoreOpening, CreatingConstructorTightensAndRefusesFolders) {
    TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data / "launcher" / "versions");
    // This is mode 0754; opening the store has to narrow it to 0700 rather than refuse it.
    fs::permissions(data / "launcher" / "versions", fs::perms::owner_all | fs::perms::group_read |
                                                        fs::perms::group_exec | fs::perms::others_read);
    LauncherStore store(data);
    EXPECT_EQ(mode(data / "launcher" / "versions"), fs::perms::owner_all);

    // A store folder replaced by a link is never followed.
    fs::create_directory(dir / "elsewhere");
    // The folder is empty, so a plain remove is enough. The link then leads to a real directory,
    // and only a check of the link itself can refuse it.
    fs::remove(data / "launcher" / "health");
    fs::create_symlink(dir / "elsewhere", data / "launcher" / "health");
    EXPECT_ZARNU_CODE(LauncherStore{data}, "unsafe_path");
}

TEST(LauncherStoreOpening, ExistingInspectsWithoutCreating) {
    TempDir dir;
    const auto data = dir / "data";
    fs::create_directory(data);
    // The data folder exists but holds no "launcher", and the refusal must leave it empty.
    EXPECT_ZARNU_ERROR(LauncherStore::existing(data), "unsafe_path", "Cannot inspect prepared directory identity");
    EXPECT_TRUE(listing(data).empty());

    make_existing_layout(data);
    const auto before = listing(data);
    const auto store = LauncherStore::existing(data);
    EXPECT_EQ(store->root, data);
    EXPECT_EQ(listing(data), before) << "versions/ and the other folders are neither needed nor created";
    // With no installation record the store still opens and reports that nothing is installed.
    EXPECT_EQ(store->status().installed(), false);

    // Each needed folder is first missing and then a link to a real directory, with the other
    // three in place, so the refusal can only come from the one named.
    for (const auto* name : {"manifests", "downloads", "download-intents", "intents"}) {
        SCOPED_TRACE(name);
        const auto folder = data / "launcher" / name;
        fs::remove(folder);
        EXPECT_ZARNU_ERROR(LauncherStore::existing(data), "unsafe_path", "Cannot inspect prepared directory identity");
        fs::create_symlink(dir.path(), folder);
        EXPECT_ZARNU_CODE(LauncherStore::existing(data), "unsafe_path");
        // Removes the link and not its target. Making the folder again gives the next round a
        // complete layout and lets the final listing match the first.
        fs::remove(folder);
        fs::create_directory(folder);
    }
    EXPECT_EQ(listing(data), before);
}

TEST(LauncherStoreOpening, DamagedRecordRefusesInspectionButNotTheLaunchView) {
    TempDir dir;
    const auto data = dir / "data";
    make_existing_layout(data);
    // The closing brace is left out, so the text fails as JSON before any field can be judged.
    write_text(data / "launcher" / "installation.json", "{\"schema_version\":1");

    EXPECT_ZARNU_CODE(LauncherStore::existing(data), "invalid_json");
    EXPECT_ZARNU_CODE(LauncherStore{data}, "invalid_json");
    // The launch view still opens over the same damaged record and reports it as no selection.
    const auto view = LauncherStore::for_launch(data);
    EXPECT_EQ(view->launcher, data / "launcher");
    EXPECT_FALSE(view->selection().has_value());
}

TEST(LauncherStoreOpening, LaunchViewLooksAtNothingButTheSetupMarker) {
    TempDir dir;
    const auto data = dir / "data";
    fs::create_directory(data);
    const auto view = LauncherStore::for_launch(data);
    EXPECT_EQ(view->root, data);
    EXPECT_TRUE(listing(data).empty());

    // The spelling "data/../data/." has to reduce to the same root.
    const LauncherStore same(dir / "data" / ".." / "data" / ".", LauncherStore::LaunchView{});
    EXPECT_EQ(same.root, data);
}

TEST(LauncherStoreOpening, UnfinishedSetupIsRefusedUnlessSkipped) {
    TempDir dir;
    const auto data = dir / "data";
    make_existing_layout(data);
    // The marker lies in the data folder itself, beside "launcher". The four folders are in place,
    // so the marker is the one reason to refuse.
    write_text(data / ".zarnu-setup-incomplete", "");

    // ADD_FAILURE records the failure without throwing, so the helper returns normally. An
    // exception of a type other than Error leaves the lambda and fails the test.
    const auto incomplete = [&](const std::function<void()>& open) {
        try {
            open();
            ADD_FAILURE() << "opened an unfinished installation";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "native_install_incomplete");
            EXPECT_EQ(error.next_steps, std::vector<std::string>{"Run the Zarnu installer and choose Repair"});
        }
    };
    incomplete([&] { LauncherStore store(data); });
    // Passing false must behave like leaving the argument out.
    incomplete([&] { LauncherStore store(data, false); });
    incomplete([&] { LauncherStore::existing(data); });
    incomplete([&] { LauncherStore::for_launch(data); });

    // With true the marker is ignored and the layout is still completed, as the deepest folder
    // shows.
    const LauncherStore seeding(data, true);
    EXPECT_TRUE(fs::is_directory(data / "launcher" / "leases" / "attempts"));
}

TEST(LauncherStoreOpening, SpellingsOfOneFolderNameOneStore) {
    TempDir dir;
    const auto data = dir / "data";
    fs::create_directory(data);

    // A user's link, in a folder anyone may write, as a user would make it.
    const auto shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    fs::create_symlink(data, shared / "link");

    const auto previous = fs::current_path();
    // The current directory belongs to the whole process, so it is put back before the checks. The
    // results must therefore be absolute already.
    fs::current_path(dir.path());
    const auto relative = ordinary_root("data");
    const auto dotted = ordinary_root("./shared/../data/");
    fs::current_path(previous);

    EXPECT_EQ(relative, data);
    EXPECT_EQ(dotted, data);
    EXPECT_EQ(ordinary_root(shared / "link"), data);
    EXPECT_EQ(LauncherStore(shared / "link").launcher, data / "launcher");
    // The folder need not exist: its path is still tidied, and the trailing separator goes.
    EXPECT_EQ(ordinary_root(dir / "not-yet" / "data" / ""), dir / "not-yet" / "data");
}

TEST(LauncherStoreOpening, PathTextOutsideTheRelativePathRuleIsRefused) {
    TempDir dir;
    EXPECT_ZARNU_CODE(LauncherStore(dir / "a:b"), "unsafe_path");
    EXPECT_FALSE(fs::exists(dir / "a:b"));
}

TEST(LauncherStoreLayoutClaim, VersionLeaseIsADigestAndTheLockSuffix) {
    const std::string digest(64, 'f');
    const auto lease = [](const std::string& name) {
        return LauncherStoreLayout::claim(store_entries::version_leases, name);
    };
    // The claim carries the digest without ".lock". Upper-case digits, 63 digits or another suffix
    // give the default claim, which names no owner.
    EXPECT_EQ(lease(digest + ".lock"), (EntryClaim{EntryClaim::Owner::version, digest}));
    EXPECT_EQ(lease(std::string(64, 'F') + ".lock"), EntryClaim{});
    EXPECT_EQ(lease(std::string(63, 'f') + ".lock"), EntryClaim{});
    EXPECT_EQ(lease(digest + ".json"), EntryClaim{});
}

}  // namespace
}  // namespace zarnu
