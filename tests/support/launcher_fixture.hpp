#pragma once

// Launcher versions for store tests: release descriptors over a small payload,
// stored the way the launcher store keeps them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarnu::testing {

struct PayloadFile {
    std::string content;
    bool executable = false;
};

// Relative path to file.
using LauncherPayload = std::map<std::string, PayloadFile>;

// A command-line entry, a GUI entry and a data file whose text is `flavour`,
// so that two payloads of different flavours differ.
LauncherPayload launcher_payload(const std::string& flavour);

// A payload whose GUI entry answers a candidate start from its startup
// environment as a launcher does, and ends: it writes its lease
// acknowledgement, then its health record, or with `healthy` false a record
// that is no JSON. Each goes through a temporary named as the store's own
// writes name theirs.
LauncherPayload reporting_launcher_payload(const std::string& flavour, bool healthy);

// A real "tar.zst-v1" archive of the payload.
std::string launcher_archive(const LauncherPayload& payload);

// A valid release descriptor for the payload, whose archive is `archive`
// (only its length and SHA-256 are written).
nlohmann::json launcher_descriptor(const std::string& build_id, const LauncherPayload& payload,
                                   const std::string& archive, const std::string& platform = "macos-aarch64");

// One file as a descriptor lists it, for payloads too large to hold in memory.
struct DescribedFile {
    std::string path;
    std::uint64_t length = 0;
    std::string sha256;
    bool executable = false;
};

// A valid release descriptor listing `files` (its entries "bin/zarnu" and
// "bin/zarnu-gui" among them), whose archive has the given length and SHA-256.
nlohmann::json launcher_descriptor(const std::string& build_id, const std::vector<DescribedFile>& files,
                                   std::uint64_t archive_length, const std::string& archive_sha256,
                                   const std::string& platform = "macos-aarch64");

// The reference {"build_id", "manifest_sha256"} naming the descriptor's text.
nlohmann::json launcher_reference(const std::string& build_id, const std::string& descriptor_text);

// Stores the descriptor text below `launcher/manifests/` under its digest and
// creates its (empty) payload folder in `launcher/versions/`; returns its
// reference.
nlohmann::json store_launcher_version(const std::filesystem::path& launcher, const std::string& build_id,
                                      const std::string& descriptor_text);

}  // namespace zarnu::testing
