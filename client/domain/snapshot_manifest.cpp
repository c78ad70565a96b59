/*
 * Turns a JSON snapshot manifest into a SnapshotManifest, or throws at the first rule it breaks.
 * Single fields are checked first, then each inventory entry is checked and added to a running
 * size total and a collision guard. Checks that need the whole inventory come last: no file may be
 * another file's folder, the executable must be listed, and the declared expanded size must match
 * the total. JSON library exceptions from missing or mistyped fields become one invalid_manifest
 * error at the entry point.
 */
#include "domain/snapshot_manifest.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/manifest_values.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace {

constexpr std::uint64_t max_snapshot_bytes = std::uint64_t{1} << 42;
constexpr std::size_t max_package_files = 100000;

const char* const generic_message = "Snapshot manifest has missing or malformed fields";

bool is_platform_tag(const std::string& platform) {
    return platform == "linux-x86_64" || platform == "windows-x86_64" || platform == "macos-aarch64";
}

// An unsigned integer field; other JSON types are malformed fields.
std::uint64_t unsigned_field(const nlohmann::json& value) {
    require(value.is_number_integer(), "invalid_manifest", generic_message);
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    const auto number = value.get<std::int64_t>();
    // A negative mode can never be one of the two allowed modes.
    return number < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(number);
}

// Tracks the letter case in which every folder (and file) name was first
// written, and the folded file paths, so that no two inventory entries land on
// one name on a case-insensitive volume.
class CollisionGuard {
public:
    // Walks each prefix of the path: a/b/c records a, a/b and a/b/c under their folded forms.
    // After Data/x, the path data/y is refused because data is already held as Data.
    void add_file(const std::string& path) {
        require(folded_files_.insert(fold_ascii(path)).second, "path_collision",
                "Package contains duplicate or case-colliding paths");
        std::size_t separator = path.find('/');
        while (true) {
            const std::string prefix = separator == std::string::npos ? path : path.substr(0, separator);
            const auto [entry, inserted] = first_forms_.try_emplace(fold_ascii(prefix), prefix);
            require(inserted || entry->second == prefix, "path_collision", "Package directories differ only in case");
            if (separator == std::string::npos) break;
            separator = path.find('/', separator + 1);
        }
    }

    bool is_file(const std::string& folded) const { return folded_files_.count(folded) != 0; }

private:
    std::set<std::string> folded_files_;
    std::unordered_map<std::string, std::string> first_forms_;
};

SnapshotManifest parse_fields(const nlohmann::json& document) {
    // A missing schema_version makes at() throw, which parse reports as invalid_manifest; a
    // non-object or a value other than 1 gives unsupported_schema.
    require(document.is_object() && integer_equals(document.at("schema_version"), 1), "unsupported_schema",
            "Unsupported snapshot schema; nothing was rewritten");

    SnapshotManifest manifest;
    manifest.document = document;

    manifest.build_id = document.at("build_id").get<std::string>();
    validate_identifier(manifest.build_id);

    manifest.platform = document.at("platform").get<std::string>();
    require(is_platform_tag(manifest.platform), "invalid_manifest", "Unknown snapshot platform");

    manifest.executable = document.at("executable").get<std::string>();
    validate_relative_path(manifest.executable, true);

    const auto& archive = document.at("archive");
    require(archive.at("format").get<std::string>() == "tar.zst-v1", "invalid_manifest", "Unsupported snapshot format");
    manifest.archive_target = archive.at("target").get<std::string>();
    validate_relative_path(manifest.archive_target, true);
    manifest.archive_length = size_value(archive.at("length"));
    manifest.archive_sha256 = sha256(archive.at("sha256"));
    // Length 0 wraps to 2^64 - 1 here and fails too, so this one test accepts 1 to 2^42 bytes.
    require(((manifest.archive_length - 1) >> 42) == 0, "size_limit", "Snapshot exceeds archive size bounds");

    const auto& files = document.at("files");
    require(files.is_array() && !files.empty() && files.size() <= max_package_files, "size_limit",
            "Package file count exceeds bounds");

    CollisionGuard guard;
    std::uint64_t total = 0;
    for (const auto& entry : files) {
        const auto path = entry.at("path").get<std::string>();
        validate_relative_path(path, true);
        // fold_ascii changes only A-Z, so the guard below would not see two paths that differ in
        // the case of a non-ASCII letter.
        require(std::all_of(path.begin(), path.end(),
                            [](char c) {
                                const auto byte = static_cast<unsigned char>(c);
                                return byte >= 0x20 && byte <= 0x7E;
                            }),
                "invalid_manifest", "The v1 package profile requires ASCII file paths");
        guard.add_file(path);

        const auto length = size_value(entry.at("length"));
        // total never exceeds the limit, so the subtraction cannot wrap, and testing before adding
        // keeps the sum from overflowing.
        require(length <= max_snapshot_bytes - total, "size_limit", "Expanded package exceeds size bounds");
        total += length;

        const auto mode = unsigned_field(entry.at("mode"));
        // The constants are octal: the JSON number is 420 or 493 in decimal.
        require(mode == 0644 || mode == 0755, "invalid_manifest", "Package modes must be 0644 or 0755");

        // The guard has already refused repeated paths, so no entry counted in total is dropped
        // here.
        manifest.files.emplace(path, PackageFile{length, sha256(entry.at("sha256")), mode == 0755});
    }

    // Needs the full inventory, because a file bin may be listed before or after bin/tool.
    for (const auto& [path, file] : manifest.files) {
        for (auto separator = path.find('/'); separator != std::string::npos;
             separator = path.find('/', separator + 1)) {
            require(!guard.is_file(fold_ascii(path.substr(0, separator))), "path_collision",
                    "Package file is another file's parent directory");
        }
    }

    // The lookup is exact: Bin/app does not find an entry bin/app.
    const auto entry = manifest.files.find(manifest.executable);
    require(entry != manifest.files.end() && entry->second.executable, "invalid_manifest",
            "Declared executable is missing or not executable");

    manifest.expanded_length = size_value(document.at("expanded_length"));
    require(manifest.expanded_length == total, "invalid_manifest", "Expanded length differs from file inventory");
    return manifest;
}

}  // namespace

SnapshotManifest SnapshotManifest::parse(const nlohmann::json& document) {
    try {
        return parse_fields(document);
    } catch (const nlohmann::json::exception&) {
        throw Error("invalid_manifest", generic_message);
    }
}

std::uint64_t SnapshotManifest::longest_native_path() const {
    std::uint64_t longest = 0;
    for (const auto& [path, file] : files) longest = std::max(longest, native_length(path));
    return longest;
}

// Signed values pass when not negative; floating-point numbers, strings and null reach the throw.
std::uint64_t size_value(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint64_t>(number);
    }
    throw Error("invalid_manifest", "Manifest length must be a non-negative integer");
}

// Computes no hash: it returns the digest text once its form is checked. A non-string raises the
// JSON library's exception, which parse turns into its generic error.
std::string sha256(const nlohmann::json& value) {
    auto text = value.get<std::string>();
    require(is_lower_hex(text, 64), "invalid_manifest", "Manifest needs a lower-case SHA-256 digest");
    return text;
}

}  // namespace zarnu
