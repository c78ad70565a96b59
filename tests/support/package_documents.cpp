/*
 * Builds JSON release documents and BMP bytes in memory, with fixed ids and digests, so the same
 * arguments give the same result. snapshot_document makes the common body; the launcher, bootstrap
 * and game builders call it, add or replace members and pass the result through reparsed once
 * more. That second pass is needed because the numbers they add are int literals, which the JSON
 * library stores as signed. put_le32 serves bmp_file, which fills a zeroed buffer field by field.
 */
#include "package_documents.hpp"

#include "domain/json.hpp"

namespace zarnu::testing {

std::string test_digest(char seed) { return std::string(64, seed); }

nlohmann::json reparsed(const nlohmann::json& document) { return parse_json(document.dump(), 64 << 20); }

// The expanded length is summed from the given files, so the two agree until a test alters one:
// the launcher's files give 100 + 200 + 300 + 400 = 1000. An empty list gives an empty inventory
// and a total of 0.
nlohmann::json snapshot_document(const std::vector<TestFile>& files, const std::string& executable,
                                 std::uint64_t archive_length) {
    nlohmann::json inventory = nlohmann::json::array();
    std::uint64_t total = 0;
    for (const auto& file : files) {
        inventory.push_back(
            {{"path", file.path}, {"length", file.length}, {"mode", file.mode}, {"sha256", test_digest('b')}});
        total += file.length;
    }
    nlohmann::json document = {
        {"schema_version", 1},
        {"build_id", "build-2"},
        {"platform", "macos-aarch64"},
        {"executable", executable},
        {"archive",
         {{"format", "tar.zst-v1"},
          {"target", "builds/build-2.tar.zst"},
          {"length", archive_length},
          {"sha256", test_digest('c')}}},
        {"files", inventory},
        {"expanded_length", total},
    };
    return reparsed(document);
}

nlohmann::json launcher_document() {
    auto document = snapshot_document({{"bin/zarnu", 100, 493},
                                       {"bin/zarnu-gui", 200, 493},
                                       {"bin/zarnu-maintenance", 300, 493},
                                       {"lib/libzarnu.dylib", 400, 420}},
                                      "bin/zarnu");
    document["kind"] = "zarnu-launcher-release";
    document["bootstrap_abi"] = 1;
    document["health_abi"] = 1;
    document["application_schema"] = {{"minimum", 1}, {"maximum", 1}};
    document["runtime_lease_abi"] = 2;
    document["staging_abi"] = 1;
    document["console_interrupt_abi"] = 1;
    document["gui_executable"] = "bin/zarnu-gui";
    document["runtime_helpers"] =
        nlohmann::json::array({{{"path", "bin/zarnu-maintenance"}, {"role", "maintenance"}, {"lease_abi", 1}}});
    return reparsed(document);
}

// The shortcut files depend on with_shortcut alone, not on the platform; they raise the expanded
// length from 300 to 650.
nlohmann::json bootstrap_document(const std::string& platform, bool with_shortcut) {
    const bool windows = platform == "windows-x86_64";
    const std::string entry = windows ? "bin/zarnu-bootstrap.exe" : "bin/zarnu-bootstrap";
    std::vector<TestFile> files = {{entry, 100, 493}, {"lib/libzarnu-core.so", 200, 420}};
    if (with_shortcut) {
        files.push_back({"bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut", 300, 493});
        files.push_back({"bin/ZarnuShortcut.app/Contents/Info.plist", 50, 420});
    }
    auto document = snapshot_document(files, entry);
    // Replaces the macos-aarch64 that snapshot_document wrote.
    document["platform"] = platform;
    document["kind"] = "zarnu-bootstrap-release";
    document["bootstrap_abi"] = 1;
    if (with_shortcut) document["shortcut_executable"] = "bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut";
    return reparsed(document);
}

nlohmann::json game_document() {
    auto document =
        snapshot_document({{"game/bin/demo", 1000, 493}, {"game/data/level1.pak", 5000, 420}}, "game/bin/demo", 65536);
    document["minimum_launcher"] = 1;
    document["game_id"] = "demo-game";
    document["display_name"] = "Demo Game";
    return reparsed(document);
}

// The lowest byte goes first: 2835 is 0x0B13 and becomes 13 0B 00 00. All four bytes must already
// exist, as indexing does not grow the string.
void put_le32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string bmp_file(std::uint32_t width, std::uint32_t height, std::uint32_t image_size) {
    // Rows are padded to a multiple of four bytes: a width of 5 needs 15 and takes (15 + 3) & ~3 =
    // 16.
    const std::uint32_t stride = (width * 3 + 3) & ~3u;
    std::string bytes(54 + stride * height, '\0');
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    // Pixels start after the 14-byte file header and the 40-byte info header.
    put_le32(bytes, 10, 54);
    put_le32(bytes, 14, 40);
    put_le32(bytes, 18, width);
    // A positive height is what marks the rows as bottom-up.
    put_le32(bytes, 22, height);
    bytes[26] = 1;
    bytes[28] = 24;
    put_le32(bytes, 34, image_size);
    put_le32(bytes, 38, 2835);
    put_le32(bytes, 42, 2835);
    // A varying pattern makes shifted or swapped rows show up; row padding gets it too, so it is
    // not zero.
    for (std::size_t i = 54; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
}

}  // namespace zarnu::testing
