/*
 * Writes the two JSON files under native/ as compact text, each through atomic_write.
 */
#include "installed_folder.hpp"

#include "package_documents.hpp"
#include "platform/files/files.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

nlohmann::json sample_bootstrap_manifest() { return bootstrap_document("macos-aarch64", true); }

void record_installation(const fs::path& data, const nlohmann::json& bootstrap_manifest) {
    // These values are fixed and do not depend on the manifest passed in, so repeated calls write
    // the same record; the descriptor digest is a sample, not computed from a descriptor.
    const nlohmann::json record = {{"descriptor_sha256", test_digest('d')},
                                   {"installed_at", "2026-12-14T17:31:22Z"},
                                   {"kind", "zarnu-installation"},
                                   {"origin", "https://updates.example.test/"},
                                   {"schema_version", 1}};
    atomic_write(data / "native" / "installation.json", record.dump());
    atomic_write(data / "native" / "bootstrap.json", bootstrap_manifest.dump());
}

}  // namespace zarnu::testing
