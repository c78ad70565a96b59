/*
 * Lays out an installed product on disk for tests: bootstrap and helper programs as plain copies,
 * then a launcher release put in through LauncherStore. lay_out_sample_installation comes first
 * and returns the paths; write_launch_document takes them to make a document pointing at that
 * installation. registered_opener stands apart and asks the desktop code where its opener lies.
 */
#include "sample_installation.hpp"

#include <optional>
#include <stdexcept>

#include "app/store/launcher_store.hpp"
#include "domain/crypto.hpp"
#include "launcher_fixture.hpp"
#include "platform/desktop/document_handler_registration.hpp"
#include "platform/desktop/macos_launch_document.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_directories.hpp"
#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

namespace {

// CFBundleExecutable has to equal the file name in helper_in_bundle, as a bundle's program is
// found by it under Contents/MacOS.
constexpr const char* info_plist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>CFBundleExecutable</key><string>zarnu-shortcut</string>\n"
    "  <key>CFBundleIdentifier</key><string>com.zarnu.shortcut</string>\n"
    "  <key>CFBundlePackageType</key><string>APPL</string>\n"
    "  <key>CFBundleDocumentTypes</key>\n"
    "  <array><dict>\n"
    "    <key>CFBundleTypeExtensions</key><array><string>zarnu-launch</string></array>\n"
    "    <key>CFBundleTypeRole</key><string>Viewer</string>\n"
    "  </dict></array>\n"
    "  <key>LSBackgroundOnly</key><true/>\n"
    "</dict>\n"
    "</plist>\n";

// The mode is replaced, not added to: whatever the source had, the copy ends as 0700. An existing
// destination is overwritten.
void install_program(const fs::path& program, const fs::path& destination) {
    private_directory(destination.parent_path());
    fs::copy_file(program, destination, fs::copy_options::overwrite_existing);
    fs::permissions(destination, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

fs::path helper_in_bundle(const fs::path& bin) {
    return bin / "ZarnuShortcut.app" / "Contents" / "MacOS" / "zarnu-shortcut";
}

SampleInstallation lay_out_sample_installation(const fs::path& data, const fs::path& helper_program,
                                               const fs::path& bootstrap_program, const fs::path& launcher_program) {
    private_directory(data);
    SampleInstallation installation;
    // Later paths are built from this form of the folder, not from the argument, so those stored
    // in the result share one root.
    installation.data = ordinary_root(data);
    const fs::path bin = installation.data / "native" / "bootstrap" / "bin";
    installation.bootstrap = bin / "zarnu-bootstrap";
    installation.helper = helper_in_bundle(bin);
    install_program(bootstrap_program, installation.bootstrap);
    install_program(helper_program, installation.helper);
    // A helper laid out in its bundle brings the libraries it ships with.
    const fs::path frameworks = helper_program.parent_path().parent_path() / "Frameworks";
    // For X.app/Contents/MacOS/helper the libraries are sought in X.app/Contents/Frameworks. A
    // helper lying elsewhere, or without that folder, is installed alone. The copy is one level
    // deep and expects plain files.
    if (helper_program.parent_path().filename() == "MacOS" && fs::is_directory(frameworks)) {
        const fs::path installed = installation.helper.parent_path().parent_path() / "Frameworks";
        for (const fs::directory_entry& library : fs::directory_iterator(frameworks))
            install_program(library.path(), installed / library.path().filename());
    }
    atomic_write(bin / "ZarnuShortcut.app" / "Contents" / "Info.plist", info_plist);

    LauncherPayload payload = launcher_payload("sample");
    // An empty path keeps the sample payload's own entries; otherwise the same program bytes serve
    // as both the command-line and the GUI entry.
    if (!launcher_program.empty()) {
        const std::string program = read_text(launcher_program);
        payload["bin/zarnu"] = {program, true};
        payload["bin/zarnu-gui"] = {program, true};
    }
    // Packed after the replacement above, because the descriptor is made from both payload and
    // archive and the two must agree.
    const std::string archive = launcher_archive(payload);
    const fs::path archive_file = installation.data / "sample-launcher.tar.zst";
    atomic_write(archive_file, archive);
    LauncherStore store(installation.data);
    installation.launcher = store.seed_initial(launcher_descriptor(sample_launcher_build, payload, archive).dump(), archive_file, {});
    // The archive was just the input for seeding and is not part of the finished layout. An
    // exception from seed_initial would leave it behind.
    fs::remove(archive_file);
    return installation;
}

// An empty game_id is passed on empty, and the last field becomes "Zarnu"; otherwise the id fills
// both.
void write_launch_document(const SampleInstallation& installation, const fs::path& destination,
                           const std::string& game_id) {
    private_directory(destination.parent_path());
    create_macos_launch_document(
        DesktopShortcut{installation.bootstrap, installation.data, game_id, game_id.empty() ? "Zarnu" : game_id},
        destination);
}

fs::path registered_opener() {
    const std::optional<host::DocumentHandlerFiles> files = document_handler_files();
    // An empty result becomes an exception, so a test stops here with a reason and does not go on
    // with an empty path.
    if (!files) throw std::runtime_error("no XDG data home for the document handler");
    return files->opener;
}

}  // namespace zarnu::testing
