/*
 * Builds launcher releases from a small in-memory payload. The same payload feeds both the archive
 * and the descriptor, whose lengths and digests are computed from it and therefore agree. The
 * descriptor's text is then hashed into a reference, and that digest names the stored manifest and
 * its version folder.
 */
#include "launcher_fixture.hpp"

#include "archive_builder.hpp"
#include "domain/crypto.hpp"
#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

LauncherPayload launcher_payload(const std::string& flavour) {
    return {
        {"bin/zarnu", {"#!/bin/sh\necho cli " + flavour + "\n", true}},
        {"bin/zarnu-gui", {"#!/bin/sh\necho gui " + flavour + "\n", true}},
        {"share/notes.txt", {"launcher " + flavour + "\n", false}},
    };
}

LauncherPayload reporting_launcher_payload(const std::string& flavour, bool healthy) {
    // The backslashes and $fields stay literal here, because this text lands inside a
    // double-quoted shell argument, where the shell resolves them. The unhealthy form is a lone
    // brace that never closes.
    const std::string health =
        healthy ? R"({\"application_schema\":1,$fields,\"health_abi\":1,\"schema_version\":1,\"state\":\"ready\"})"
                : "{";
    LauncherPayload payload = launcher_payload(flavour);
    // Only the content is replaced, so the entry stays executable. The script expects its target
    // folders to exist, and put() renames a finished temporary into place, so a reader does not
    // meet a partial record. The raw string stops right after the opening quote of the last
    // argument; `health` and the quote appended after it complete the command.
    payload["bin/zarnu-gui"].content = R"(#!/bin/sh
umask 077
launcher="$ZARNU_LAUNCHER_DATA_ROOT/launcher"
nonce="$ZARNU_LAUNCHER_HEALTH_NONCE"
fields="\"build_id\":\"$ZARNU_LAUNCHER_BUILD\",\"interface\":\"$ZARNU_LAUNCHER_INTERFACE\",\"manifest_sha256\":\"$ZARNU_LAUNCHER_MANIFEST\",\"nonce\":\"$nonce\",\"pid\":$$"
put() {
    temporary="$1.$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n').tmp"
    printf '%s' "$2" > "$temporary" && mv "$temporary" "$1"
}
put "$launcher/leases/attempts/$nonce.json" "{\"application_schema\":1,$fields,\"runtime_lease_abi\":2,\"schema_version\":1,\"state\":\"leased\"}"
put "$launcher/health/$nonce.json" ")" + health + "\"\n";
    return payload;
}

std::string launcher_archive(const LauncherPayload& payload) {
    std::vector<SnapshotFile> files;
    // The map is ordered by path, so archive and descriptor list the files in the same order.
    for (const auto& [path, file] : payload) files.push_back({path, file.content, file.executable});
    return snapshot_archive(tar_entries(files));
}

nlohmann::json launcher_descriptor(const std::string& build_id, const LauncherPayload& payload,
                                   const std::string& archive, const std::string& platform) {
    std::vector<DescribedFile> files;
    for (const auto& [path, file] : payload)
        files.push_back({path, file.content.size(), digest(file.content, "sha256"), file.executable});
    return launcher_descriptor(build_id, files, archive.size(), digest(archive, "sha256"), platform);
}

nlohmann::json launcher_descriptor(const std::string& build_id, const std::vector<DescribedFile>& files,
                                   std::uint64_t archive_length, const std::string& archive_sha256,
                                   const std::string& platform) {
    nlohmann::json listed = nlohmann::json::array();
    std::uint64_t expanded = 0;
    for (const DescribedFile& file : files) {
        // JSON has no octal, so the modes appear as 493 for 0755 and 420 for 0644.
        listed.push_back({{"path", file.path},
                          {"length", file.length},
                          {"mode", file.executable ? 0755 : 0644},
                          {"sha256", file.sha256}});
        // Sums the unpacked sizes, not the archive's: launcher_payload("a") gives 21 + 21 + 11 =
        // 53.
        expanded += file.length;
    }
    return {
        {"schema_version", 1},
        {"kind", "zarnu-launcher-release"},
        {"build_id", build_id},
        {"platform", platform},
        {"executable", "bin/zarnu"},
        {"gui_executable", "bin/zarnu-gui"},
        {"archive",
         {{"format", "tar.zst-v1"},
          {"target", "launcher/" + build_id + ".tar.zst"},
          {"length", archive_length},
          {"sha256", archive_sha256}}},
        {"files", listed},
        {"expanded_length", expanded},
        {"bootstrap_abi", 1},
        {"health_abi", 1},
        {"application_schema", {{"minimum", 1}, {"maximum", 1}}},
        {"runtime_lease_abi", 2},
        {"staging_abi", 1},
        {"console_interrupt_abi", 1},
        {"runtime_helpers", nlohmann::json::array()},
    };
}

// The digest covers the exact text, so the string hashed here must be the one stored; the same
// JSON with other spacing gets another reference.
nlohmann::json launcher_reference(const std::string& build_id, const std::string& descriptor_text) {
    return {{"build_id", build_id}, {"manifest_sha256", digest(descriptor_text, "sha256")}};
}

nlohmann::json store_launcher_version(const fs::path& launcher, const std::string& build_id,
                                      const std::string& descriptor_text) {
    auto reference = launcher_reference(build_id, descriptor_text);
    const std::string sha = reference["manifest_sha256"];
    write_text(launcher / "manifests" / (sha + ".json"), descriptor_text);
    // Creates one level only, so `versions` must exist already. Storing the same descriptor again
    // is accepted, as an existing folder is no error.
    fs::create_directory(launcher / "versions" / sha);
    return reference;
}

}  // namespace zarnu::testing
