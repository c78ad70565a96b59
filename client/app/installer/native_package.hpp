#pragma once

// The initial package an installer ships: a plain folder holding
// `initial-package.json` and the flat files it names (the repository's TUF
// root, an optional CA bundle, the bootstrap and launcher release descriptors
// and their archives, and for a branded package its icon and theme). The
// installer knows only the seal, the SHA-256 of `initial-package.json`; every
// other byte is trusted through the lengths and digests that file declares.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/data_folder/brand.hpp"
#include "app/data_folder/launcher_manifest.hpp"
#include "domain/crypto.hpp"
#include "domain/snapshot_manifest.hpp"
#include "domain/theme.hpp"

namespace zarnu {

// One file of the package as the descriptor declares it.
struct Resource {
    std::string path;    // a flat name inside the package folder
    std::string sha256;  // 64 lower-case hexadecimal characters
    std::uint64_t length = 0;

    friend bool operator==(const Resource&, const Resource&) = default;
};

// The game a package offers first.
struct FeaturedGame {
    std::string id;
    std::string name;

    friend bool operator==(const FeaturedGame&, const FeaturedGame&) = default;
};

// The brand theme as the descriptor declares it; files in bytewise NAME order.
struct ThemeResources {
    Resource definition;
    std::vector<std::pair<std::string, Resource>> files;
};

// A package whose every byte matched the seal when it was read. The archives
// stay on disk: only their paths are composed here.
struct NativePackage {
    // The theme definition's bytes and its files' bytes, in bytewise NAME order.
    struct SealedTheme {
        std::string definition;
        std::vector<std::pair<std::string, std::string>> files;
    };

    std::filesystem::path folder;  // absolute and lexically normal
    std::string descriptor_sha256;
    std::string origin;
    std::string root;
    std::string ca_bundle;  // empty without a CA bundle
    std::string bootstrap_manifest;
    std::string launcher_manifest;
    SnapshotManifest bootstrap;
    LauncherManifest launcher;
    std::optional<FeaturedGame> featured_game;
    std::optional<Brand> brand;
    std::string icon;  // empty without a brand icon
    std::optional<SealedTheme> theme;

    std::filesystem::path bootstrap_archive() const;
    std::filesystem::path launcher_archive() const;
};

// Verifies the whole folder against the seal and returns what it holds.
// `progress` (may be empty) follows the final streamed digest of each file in
// turn, with that file's own total; answering false cancels. `on_file` (may
// be empty) is told each file's name in the package before its digest.
NativePackage read_native_package(const std::filesystem::path& folder, const std::string& seal,
                                  const ProgressCallback& progress,
                                  const std::function<void(std::string_view name)>& on_file = {});

// Partial readers for an installer's first screens: each checks the
// descriptor against the seal and reads one entry (and that entry's own
// files), without verifying the rest of the package.
std::optional<Brand> package_brand(const std::filesystem::path& folder, const std::string& seal);
// Never throws: a package without a usable theme gives none.
std::optional<Theme> package_theme(const std::filesystem::path& folder, const std::string& seal) noexcept;
// Empty without brand or icon. Does not require the .ico header.
std::string package_brand_icon(const std::filesystem::path& folder, const std::string& seal);
std::optional<FeaturedGame> package_featured_game(const std::filesystem::path& folder, const std::string& seal);

}  // namespace zarnu
