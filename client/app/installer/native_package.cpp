/*
 * Reads an initial package folder and refuses it unless its content is exactly what one digest,
 * the seal, vouches for. The seal must equal the hash of the descriptor file, the descriptor gives
 * length and digest of each small file, and the two manifests among those files give the same for
 * the archives. read_package walks this whole chain and returns a filled NativePackage after the
 * last check has passed. The package_* functions each start again from the sealed descriptor and
 * check just the part they return. Failures surface as exceptions, except from package_theme,
 * which answers with no theme.
 */
#include "app/installer/native_package.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <set>
#include <string_view>

#include "domain/bootstrap_contract.hpp"
#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"
#include "transport/https_transport.hpp"
#include "tuf/tuf_limits.hpp"
#include "tuf/tuf_verification.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Error code for a package whose structure is wrong. Size, digest, seal, platform and expiry
// failures carry codes of their own, so a caller can tell them apart.
constexpr const char* refused = "invalid_native_package";
constexpr const char* descriptor_name = "initial-package.json";
constexpr std::uint64_t descriptor_limit = 524288;
constexpr std::uint64_t icon_limit = 1048576;
constexpr std::uint64_t theme_definition_limit = 65536;
constexpr std::uint64_t theme_file_limit = 4194304;
// Four files at the single-file limit of 4 MiB fill this 16 MiB total exactly.
constexpr std::uint64_t theme_total_limit = 16777216;
// 1 GiB for the expanded bootstrap and launcher together, not for each.
constexpr std::uint64_t payload_limit = 1073741824;
// An ICO header starts with a reserved 0 and type 1 (a cursor has type 2),
// and with its count and one 16-byte directory entry fills 22 bytes.
constexpr std::string_view ico_signature("\x00\x00\x01\x00", 4);
constexpr std::size_t ico_minimum = 22;

// Being [[noreturn]] lets the catch branches of json_errors_refused end here without a value to
// return.
[[noreturn]] void malformed() { throw Error(refused, "Initial package metadata is malformed"); }

// Runs a read with JSON type and missing-key errors turned into the
// package's own refusal; every other failure passes unchanged.
template <typename Read>
auto json_errors_refused(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const json::type_error&) {
        // A value of the wrong JSON type, such as an origin that is a number.
        malformed();
    } catch (const json::out_of_range&) {
        // An at() on an absent key, such as a TUF root without "signed".
        malformed();
    }
}

// Tested before any file is read, so a build without a usable seal is reported as such and not as
// a package that fails to match.
void require_seal_form(const std::string& seal) {
    require(is_lower_hex(seal, 64), "native_install_trust",
            "This installer has no package seal; build it with ZARNU_INITIAL_PACKAGE_SHA256");
}

// Accepts an object with exactly these fields. The names passed in must be distinct, since the
// size comparison counts them.
void require_fields(const json& value, std::initializer_list<const char*> names) {
    require(value.is_object() && value.size() == names.size(), refused,
            "Initial package record has unknown or missing fields");
    // With the sizes equal, an absent name means an unknown one took its place: {"id", "title"}
    // passes the count for {"id", "name"} and fails here on "name".
    for (const char* name : names) require(value.contains(name), refused, "Initial package record is missing a field");
}

// Checks a resource's description without touching the file; read_resource or verify_resources
// later holds the file against it.
Resource parse_resource(const json& value, std::uint64_t limit) {
    require_fields(value, {"path", "length", "sha256"});
    Resource resource;
    resource.path = value.at("path").get<std::string>();
    const json& length = value.at("length");
    // Without this, get<std::uint64_t>() would convert -1 into a huge length and cut 1.5 down to
    // 1.
    require(length.is_number_unsigned(), refused, "Resource length must be an unsigned integer");
    resource.sha256 = value.at("sha256").get<std::string>();
    require(is_lower_hex(resource.sha256, 64), refused, "Resource hash must be a lowercase SHA-256 digest");
    resource.length = length.get<std::uint64_t>();
    // Zero is refused too, so a resource is never an empty file. The upper bound also keeps the
    // running sum over theme files far from overflow.
    require(resource.length >= 1 && resource.length <= limit, "size_limit",
            "Initial package resource exceeds its size limit");
    return resource;
}

// Returns the very bytes that were hashed, so callers parse verified content instead of reading
// the file a second time.
std::string read_resource(const fs::path& folder, const Resource& resource, std::uint64_t limit) {
    std::string bytes = read_file(folder / resource.path, limit);
    require(bytes.size() == resource.length && digest(bytes, "sha256") == resource.sha256, "content_mismatch",
            "Initial package resource changed: " + resource.path);
    return bytes;
}

// A name with a slash would point below the folder, where the flat listing check does not descend,
// and the descriptor's own name is already taken in the expected set.
void check_resource_name(const std::string& name) {
    validate_relative_path(name, true);
    require(name.find('/') == std::string::npos && !name.starts_with('.') && name != descriptor_name, refused,
            "Initial package resources need distinct flat names");
}

json sealed_descriptor(const fs::path& folder, const std::string& seal) {
    const std::string bytes = read_file(folder / descriptor_name, descriptor_limit);
    // The digest covers the raw bytes and is compared before parsing, so even a changed space in
    // the descriptor is refused and unsealed JSON never reaches the parser.
    require(digest(bytes, "sha256") == seal, "native_install_trust",
            "This package is not the one this installer was built for");
    return parse_json(bytes, descriptor_limit);
}

std::optional<FeaturedGame> parse_featured_game(const json& descriptor) {
    // A missing entry means no featured game, but an entry that is present and null goes on to
    // require_fields and is refused.
    if (!descriptor.is_object() || !descriptor.contains("featured_game")) return std::nullopt;
    const json& entry = descriptor.at("featured_game");
    require_fields(entry, {"id", "name"});
    require(entry.at("id").is_string() && entry.at("name").is_string(), refused,
            "Featured game must name an id and a display name");
    FeaturedGame game{entry.at("id").get<std::string>(), entry.at("name").get<std::string>()};
    validate_identifier(game.id);
    // Counted in bytes, not characters: 40 two-byte UTF-8 letters already reach the limit.
    require(!game.name.empty() && game.name.size() <= 80, refused, "Featured game name must be 1 to 80 bytes");
    return game;
}

ThemeResources parse_theme_resources(const json& value) {
    require_fields(value, {"definition", "files"});
    const json& files = value.at("files");
    require(files.is_object(), refused, "Brand theme files must be an object");
    ThemeResources theme;
    theme.definition = parse_resource(value.at("definition"), theme_definition_limit);
    require(theme.definition.path == "theme.json", refused, "Brand theme definition must be theme.json");
    // The JSON object keeps its keys in bytewise order, which is NAME order.
    for (const auto& [name, entry] : files.items()) {
        Resource resource = parse_resource(entry, theme_file_limit);
        // A file the theme calls "bg.png" must be stored as "theme-bg.png". The prefix also keeps
        // theme files from ever colliding with theme.json.
        require(resource.path == "theme-" + name, refused, "Brand theme files are stored as theme-NAME");
        theme.files.emplace_back(name, std::move(resource));
    }
    return theme;
}

// The brand with its icon and theme entries checked as descriptions; no file
// is read. Outputs that are null are not written.
std::optional<Brand> parse_descriptor_brand(const json& descriptor, std::optional<Resource>* icon_out,
                                            std::optional<ThemeResources>* theme_out) {
    if (!descriptor.is_object() || !descriptor.contains("brand")) return std::nullopt;
    // A copy, because the icon and theme entries are rewritten below before parse_brand sees the
    // object.
    json brand = descriptor.at("brand");
    require(brand.is_object() && brand.contains("icon"), refused, "Brand has unknown or missing fields");
    const json icon = brand.at("icon");
    // parse_brand gets a plain yes or no in place of the resource record. The key itself must be
    // present; null is how a brand says it has no icon.
    brand["icon"] = !icon.is_null();
    std::optional<ThemeResources> theme;
    if (brand.contains("theme")) {
        // Copied out before the erase, which would leave a reference dangling.
        const json theme_value = brand.at("theme");
        brand.erase("theme");
        theme = parse_theme_resources(theme_value);
    }
    Brand parsed = parse_brand(brand);
    if (!icon.is_null()) {
        // Parsed even when the caller wants no icon, so a bad description fails every reader of
        // the brand alike.
        Resource resource = parse_resource(icon, icon_limit);
        if (icon_out) *icon_out = std::move(resource);
    }
    if (theme_out) *theme_out = std::move(theme);
    return parsed;
}

// Shared by the full package read and package_theme. All names are checked before the first file
// is opened.
NativePackage::SealedTheme read_sealed_theme(const fs::path& folder, const ThemeResources& theme) {
    check_resource_name(theme.definition.path);
    for (const auto& [name, resource] : theme.files) check_resource_name(resource.path);

    NativePackage::SealedTheme sealed;
    sealed.definition = read_resource(folder, theme.definition, theme_definition_limit);
    const json definition = parse_json(sealed.definition, theme_definition_limit);
    std::vector<std::string> named = theme_files(definition);
    // Sorted to match the declared names, which arrive in the descriptor's bytewise key order;
    // unsorted, equal sets could compare as different.
    std::sort(named.begin(), named.end());

    // The declared total is checked before each file is read, so a theme too
    // large as a whole never has the file that crosses the bound read.
    std::uint64_t total = 0;
    std::vector<std::string> declared;
    for (const auto& [name, resource] : theme.files) {
        total += resource.length;
        // With five files of 4 MiB the fourth brings the total to 16 MiB and passes; the fifth
        // makes 20 MiB and is refused unread. The definition's own length is not counted.
        require(total <= theme_total_limit, "size_limit", "Brand theme files exceed 16 MiB together");
        sealed.files.emplace_back(name, read_resource(folder, resource, theme_file_limit));
        declared.push_back(name);
    }
    // Works in both directions: a declared file the definition does not use is refused, as is a
    // used name that was not declared.
    require(declared == named, refused, "Brand theme files differ from its definition");

    // The result is dropped; the call is made so that a definition parse_theme rejects fails here,
    // during the read of the package. The lambda repeats the theme-NAME mapping of the descriptor.
    parse_theme(definition, [&](const std::string& name) { return folder / ("theme-" + name); });
    return sealed;
}

void require_plain_folder(const fs::path& folder) {
    // symlink_status does not follow links, so a link to a directory is refused, as is a path that
    // does not exist.
    require(fs::symlink_status(folder).type() == fs::file_type::directory, refused,
            "Choose an initial package directory");
}

// Without a trailing separator, so that the folder's own type is judged
// without following a link it may be.
fs::path normal_folder(const fs::path& folder) {
    fs::path normal = fs::absolute(folder).lexically_normal();
    // "pkg/" normalises to a path with an empty last name, and its parent is the same path without
    // the separator. The second condition leaves a bare root such as "/" alone, which has no name
    // to keep.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The origin is only checked here, never contacted: the transport's own
// rules decide what parses, and its authority must be the whole origin.
void check_origin(const std::string& origin) {
    const HttpsTransport transport(origin + "/tuf/metadata/", fs::path(), 0, nullptr);
    require(transport.authority == origin, "invalid_origin", "The package origin must be a plain HTTPS origin");
}

// The root must be signed by its own root role; it is not trusted for
// anything else until the repository client installs it.
void verify_root(const std::string& root_text) {
    const json root = parse_json(root_text, TufLimits::initial_root_bytes);
    const json& signed_part = root.at("signed");
    // Keys and role are both taken from the document being checked, so this proves the root
    // consistent with itself; that it is the intended root follows from the seal.
    verify_threshold(root, signed_part.at("keys"), signed_part.at("roles").at("root"));
    const TufTime expires = parse_tuf_time(signed_part.at("expires").get<std::string>());
    // Counted in microseconds since the epoch because it is compared directly with the parsed TUF
    // time. The local clock decides, so a clock set far ahead makes a valid root fail.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A root that expires at this very microsecond already counts as expired.
    require(expires > now, "expired_metadata", "The initial package's TUF root has expired");
}

SnapshotManifest parse_bootstrap(const std::string& text) {
    SnapshotManifest bootstrap = SnapshotManifest::parse(parse_json(text, bootstrap_descriptor_limit));
    validate_bootstrap_contract(bootstrap);
    return bootstrap;
}

LauncherManifest parse_launcher(const std::string& text) {
    LauncherManifest launcher = LauncherManifest::parse(parse_json(text, launcher_descriptor_limit));
    // Equality, not a minimum: a launcher with a newer contract number is refused just like an
    // older one.
    require(launcher.runtime_lease_abi == 2 && launcher.staging_abi == 1, "launcher_incompatible",
            "The initial launcher needs the current runtime contracts");
    return launcher;
}

void require_payload_bound(const NativePackage& package) {
    const std::uint64_t bootstrap = package.bootstrap.expanded_length;
    const std::uint64_t launcher = package.launcher.expanded_length;
    // Written as a subtraction so that two large lengths cannot overflow a sum, and the first
    // condition keeps the subtraction from wrapping. A bootstrap of 700 MiB leaves 324 MiB for the
    // launcher.
    require(bootstrap <= payload_limit && launcher <= payload_limit - bootstrap, "size_limit",
            "Initial package payload is too large");
}

std::set<std::string> expected_names(const std::vector<Resource>& resources) {
    // Starts with the descriptor, which is no resource of its own but does lie in the folder.
    std::set<std::string> names{descriptor_name};
    for (const auto& resource : resources) {
        check_resource_name(resource.path);
        // Two resources may not share one file, even when their digests agree; the listing check
        // relies on one name for each resource.
        require(names.insert(resource.path).second, refused, "Initial package resources overlap");
    }
    return names;
}

// Nothing may sit beside the declared files: a link, folder or stray file
// could be picked up by whatever later copies the folder.
void require_exact_listing(const fs::path& folder, const std::set<std::string>& names) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++count;
        const std::string name = path_utf8(entry.path().filename());
        // The count stops the walk at the first surplus entry. A link to a regular file fails the
        // type test, since its own type is judged and not its target's.
        require(count <= names.size() && names.count(name) == 1 &&
                    entry.symlink_status().type() == fs::file_type::regular,
                refused, "Initial package contains an unexpected entry: " + name);
    }
    // Each entry seen was an expected name and a folder holds a name once, so equal counts mean
    // that nothing is missing.
    require(count == names.size(), refused, "Initial package is missing a resource");
}

// Every file is hashed again after the listing, so bytes changed since they
// were first read (or archives never read before) are caught here.
void verify_resources(const fs::path& folder, const std::vector<Resource>& resources,
                      const ProgressCallback& progress, const std::function<void(std::string_view)>& on_file) {
    for (const auto& resource : resources) {
        if (on_file) on_file(resource.path);
        const fs::path path = folder / resource.path;
        // The cheap tests come first: a missing file, a link or a wrong length is refused before a
        // large archive is hashed.
        require(fs::symlink_status(path).type() == fs::file_type::regular, refused,
                "Initial package resource is missing or not a plain file");
        require(fs::file_size(path) == resource.length, "content_mismatch",
                "Initial package resource has the wrong length");
        require(digest_file_progress(path, "sha256", progress) == resource.sha256, "content_mismatch",
                "Initial package resource changed: " + resource.path);
    }
}

Resource archive_resource(const SnapshotManifest& manifest) {
    // Filled by position, so it depends on Resource keeping the order path, digest, length. The
    // manifest was itself verified against the descriptor, which puts the archive under the seal
    // as well.
    return {manifest.archive_target, manifest.archive_sha256, manifest.archive_length};
}

NativePackage read_package(const fs::path& given_folder, const std::string& seal, const ProgressCallback& progress,
                           const std::function<void(std::string_view)>& on_file) {
    require_seal_form(seal);
    NativePackage package;
    package.folder = normal_folder(given_folder);
    require_plain_folder(package.folder);
    package.descriptor_sha256 = seal;
    const fs::path& folder = package.folder;

    // Not const: the optional entries are erased below once they have been parsed.
    json descriptor = sealed_descriptor(folder, seal);
    package.featured_game = parse_featured_game(descriptor);
    std::optional<Resource> icon;
    std::optional<ThemeResources> theme;
    package.brand = parse_descriptor_brand(descriptor, &icon, &theme);
    // With the optional entries gone, the exact field check sees just the eight required ones. A
    // descriptor that is not an object ends here at the latest, as erasing by key throws a type
    // error on it.
    descriptor.erase("featured_game");
    descriptor.erase("brand");
    require_fields(descriptor, {"schema_version", "kind", "platform", "origin", "root", "ca_bundle",
                                "bootstrap_manifest", "launcher_manifest"});
    require(integer_equals(descriptor.at("schema_version"), 1) && descriptor.at("kind") == "zarnu-initial-package",
            "unsupported_schema", "Unsupported initial package schema");
    // Judged before any resource is read, so a package for another system gets this message rather
    // than a later one.
    require(descriptor.at("platform") == native_platform(), "launcher_incompatible",
            "This package is for another platform");
    package.origin = descriptor.at("origin").get<std::string>();
    check_origin(package.origin);

    // The order is fixed, because the reads below address these entries by index. Anything further
    // must be appended after them.
    std::vector<Resource> resources = {parse_resource(descriptor.at("root"), TufLimits::initial_root_bytes),
                                       parse_resource(descriptor.at("bootstrap_manifest"), bootstrap_descriptor_limit),
                                       parse_resource(descriptor.at("launcher_manifest"), launcher_descriptor_limit)};
    const json& ca_bundle = descriptor.at("ca_bundle");
    if (!ca_bundle.is_null()) resources.push_back(parse_resource(ca_bundle, HttpsTransport::ca_bundle_bytes));
    package.root = read_resource(folder, resources[0], TufLimits::initial_root_bytes);
    package.bootstrap_manifest = read_resource(folder, resources[1], bootstrap_descriptor_limit);
    package.launcher_manifest = read_resource(folder, resources[2], launcher_descriptor_limit);
    // Index 3 is the CA bundle only under this condition and only while nothing else has been
    // appended, so the icon and theme have to follow.
    if (!ca_bundle.is_null()) package.ca_bundle = read_resource(folder, resources[3], HttpsTransport::ca_bundle_bytes);

    if (icon) {
        // Listed as well as read, or the exact listing would reject the icon as a stray file.
        resources.push_back(*icon);
        package.icon = read_resource(folder, *icon, icon_limit);
        require(package.icon.size() >= ico_minimum && package.icon.starts_with(ico_signature), refused,
                "The brand icon is not an .ico file");
    }
    if (theme) {
        resources.push_back(theme->definition);
        for (const auto& [name, resource] : theme->files) resources.push_back(resource);
        package.theme = read_sealed_theme(folder, *theme);
    }

    verify_root(package.root);
    package.bootstrap = parse_bootstrap(package.bootstrap_manifest);
    package.launcher = parse_launcher(package.launcher_manifest);
    // The descriptor's platform field is a separate statement; each manifest must agree with it on
    // its own.
    require(package.bootstrap.platform == native_platform() && package.launcher.platform == native_platform(),
            "launcher_incompatible", "Package images are for another platform");
    require_payload_bound(package);

    // The archives join last because their names are known only from the parsed manifests. A
    // package without CA bundle and brand now has 3 + 2 resources, so the folder must hold six
    // files with the descriptor.
    resources.push_back(archive_resource(package.bootstrap));
    resources.push_back(archive_resource(package.launcher));
    // Runs before the hashing, so a stray entry is reported without first waiting for the archives
    // to be digested.
    require_exact_listing(folder, expected_names(resources));
    verify_resources(folder, resources, progress, on_file);
    return package;
}

}  // namespace

fs::path NativePackage::bootstrap_archive() const { return folder / bootstrap.archive_target; }

fs::path NativePackage::launcher_archive() const { return folder / launcher.archive_target; }

// Both callbacks serve the final hashing pass alone; the earlier reads report nothing. on_file may
// be empty.
NativePackage read_native_package(const fs::path& folder, const std::string& seal, const ProgressCallback& progress,
                                  const std::function<void(std::string_view name)>& on_file) {
    return json_errors_refused([&] { return read_package(folder, seal, progress, on_file); });
}

// Reads the descriptor and no other file. Icon and theme descriptions are still checked, though
// their results are not asked for.
std::optional<Brand> package_brand(const fs::path& folder, const std::string& seal) {
    return json_errors_refused([&] {
        require_seal_form(seal);
        return parse_descriptor_brand(sealed_descriptor(folder, seal), nullptr, nullptr);
    });
}

// A caller cannot tell a package without a theme from one that failed a check: both give no value.
std::optional<Theme> package_theme(const fs::path& folder, const std::string& seal) noexcept {
    try {
        require_seal_form(seal);
        std::optional<ThemeResources> resources;
        // Two cases end here: no brand at all, or a brand without a theme.
        if (!parse_descriptor_brand(sealed_descriptor(folder, seal), nullptr, &resources) || !resources)
            return std::nullopt;
        const auto sealed = read_sealed_theme(folder, *resources);
        return parse_theme(parse_json(sealed.definition, theme_definition_limit),
                           [&](const std::string& name) { return folder / ("theme-" + name); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The seal's form is not tested first: a malformed seal can never equal the
// descriptor's digest, so it fails as a package that is not this installer's.
std::string package_brand_icon(const fs::path& folder, const std::string& seal) {
    // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
    // from. No brand and a null icon both yield an empty string.
    return json_errors_refused([&]() -> std::string {
        std::optional<Resource> icon;
        if (!parse_descriptor_brand(sealed_descriptor(folder, seal), &icon, nullptr) || !icon) return {};
        // Checked here because this path never builds the expected names, where the full read does
        // it.
        check_resource_name(icon->path);
        std::string bytes = read_file(folder / icon->path, icon_limit);
        require(bytes.size() == icon->length && digest(bytes, "sha256") == icon->sha256, "content_mismatch",
                "Initial package icon differs from its descriptor");
        return bytes;
    });
}

// As with package_brand, the descriptor is the one file read, so the answer comes without hashing
// the archives.
std::optional<FeaturedGame> package_featured_game(const fs::path& folder, const std::string& seal) {
    return json_errors_refused([&] {
        require_seal_form(seal);
        return parse_featured_game(sealed_descriptor(folder, seal));
    });
}

}  // namespace zarnu
