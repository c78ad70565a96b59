#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Valid package documents for tests to start from and break one rule at a
// time. Every document is returned as `parse_json` would give it (numbers
// without a sign read back as unsigned), like a document from the network.
namespace zarnu::testing {

struct TestFile {
    std::string path;
    std::uint64_t length = 1;
    std::uint64_t mode = 420;  // 0644; 493 is 0755
};

// A digest value: 64 lower-case hexadecimal characters made from `seed`.
std::string test_digest(char seed = 'a');

// A snapshot manifest over `files` whose executable is `executable`, with an
// archive of `archive_length` bytes and the matching expanded length.
nlohmann::json snapshot_document(const std::vector<TestFile>& files, const std::string& executable,
                                 std::uint64_t archive_length = 4096);

// A launcher descriptor: entries bin/zarnu and bin/zarnu-gui, one maintenance
// helper bin/zarnu-maintenance and one ordinary library.
nlohmann::json launcher_document();

// A bootstrap release contract for `platform`; on macOS with the launch-document
// helper and its Info.plist when `with_shortcut` is set.
nlohmann::json bootstrap_document(const std::string& platform, bool with_shortcut);

// A game manifest without presentation, SDK, encryption or patches.
nlohmann::json game_document();

// The bytes of an exact bottom-up RGB24 BMP of the given size; `image_size`
// is written into the header's image-size field.
std::string bmp_file(std::uint32_t width, std::uint32_t height, std::uint32_t image_size = 0);

// Writes a little-endian 32-bit value into `bytes` at `offset`.
void put_le32(std::string& bytes, std::size_t offset, std::uint32_t value);

// The document as text and back through the strict reader.
nlohmann::json reparsed(const nlohmann::json& document);

}  // namespace zarnu::testing
