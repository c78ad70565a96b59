#pragma once

// Initial packages as an installer ships them: real "tar.zst-v1" archives of a
// bootstrap and a launcher payload, their release descriptors, a TUF root
// signed with Ed25519 keys that OpenSSL makes, optional CA bundle, featured
// game, brand, icon and theme, and the sealed `initial-package.json`.
//
// Tests start from one valid package and change one thing; the helpers that
// describe and re-seal files let them do that without rebuilding the rest.
// Nothing here depends on GoogleTest: the package program and the benchmarks
// use it too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive_builder.hpp"

namespace zarnu::testing {

// The signing of a TUF root. Every role has keys of its own; the root role's
// keys sign the root itself.
struct TufRootOptions {
    std::size_t root_keys = 1;
    std::uint64_t threshold = 1;
    // How many of the root role's keys sign, in order; all when unset.
    std::optional<std::size_t> root_signers;
    // The targets role's key signs too: listed in "keys" but not for the root role.
    bool outsider_signs = false;
    std::string expires = "2100-01-01T00:00:00Z";
};

// The root metadata text, compact, with keys in bytewise order.
std::string signed_tuf_root(const TufRootOptions& options = {});

struct PackageTheme {
    nlohmann::json definition;                 // written as "theme.json"
    std::map<std::string, std::string> files;  // NAME -> bytes, written as "theme-" + NAME
};

struct PackageBrand {
    std::string name = "Acme Arcade";
    std::string id = "acme-arcade";
    std::string publisher = "Acme Games";
    std::optional<std::string> icon;  // the bytes of "brand.ico"
    std::optional<PackageTheme> theme;
};

struct FeaturedGameEntry {
    std::string id;
    std::string name;
};

struct PackageContents {
    std::string origin = "https://updates.zarnu.test";
    std::vector<SnapshotFile> bootstrap = sample_bootstrap_payload();
    std::vector<SnapshotFile> launcher = sample_launcher_payload();
    std::string bootstrap_build = "bootstrap-1";
    std::string launcher_build = "launcher-1";
    std::string platform = "macos-aarch64";  // of both release descriptors and the package
    // Change a release descriptor before it is written (declared lengths,
    // archive targets); the archive file keeps the target name it had.
    std::function<void(nlohmann::json&)> edit_bootstrap_descriptor;
    std::function<void(nlohmann::json&)> edit_launcher_descriptor;
    TufRootOptions root;
    std::optional<std::string> root_text;  // a root made elsewhere instead
    std::optional<std::string> ca_bundle;  // PEM text of "repository-ca.pem"
    std::optional<FeaturedGameEntry> featured_game;
    std::optional<PackageBrand> brand;

    static std::vector<SnapshotFile> sample_bootstrap_payload();
    static std::vector<SnapshotFile> sample_launcher_payload();
};

// What was written: the folder, the descriptor as written and its seal.
struct BuiltPackage {
    std::filesystem::path folder;
    nlohmann::json descriptor;
    std::string seal;
    std::string bootstrap_archive;  // file names inside the folder
    std::string launcher_archive;
};

// Writes the package into `folder`, which must be missing or empty.
BuiltPackage build_native_package(const std::filesystem::path& folder, const PackageContents& contents = {});

// A launcher release as a repository publishes it: writes the archive of
// `files` to `archive` and returns the release descriptor that names it as
// the target `target`.
nlohmann::json launcher_release(const std::filesystem::path& archive, const std::string& target,
                                const std::vector<SnapshotFile>& files, const std::string& build_id,
                                const std::string& platform = "macos-aarch64");

// The payload of a folder tree: its regular files, executable when the owner
// may execute them, in bytewise path order.
std::vector<SnapshotFile> payload_from_folder(const std::filesystem::path& root);

// A resource record {"path", "length", "sha256"} of a file in the package folder.
nlohmann::json package_resource(const std::filesystem::path& folder, const std::string& name);

// Writes `initial-package.json` compactly and returns its seal.
std::string write_package_descriptor(const std::filesystem::path& folder, const nlohmann::json& descriptor);

// Replaces a release descriptor (file `name`) with `document`, points the
// descriptor's `member` at it and re-seals; returns the new seal.
std::string replace_release_descriptor(BuiltPackage& package, const std::string& member, const std::string& name,
                                       const nlohmann::json& document);

}  // namespace zarnu::testing
