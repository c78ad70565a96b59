/*
 * Works out from a running executable's path and content whether it may go on and which stored
 * version it belongs to. The helper guard runs from cheap to costly: role and path shape, refusal
 * of staged images, then the search of the parent folders for a managed version, where an image
 * outside one is let through without a lease. For a managed image it takes the version's shared
 * lease first, and under it reads the manifest, finds the declared helper that is this very file
 * and compares its size and digest.
 */
#include "app/store/running_image_guards.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/data_folder/data_folder_layout.hpp"
#include "app/data_folder/launcher_identity.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/data_folder/managed_version.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "app/store/maintenance_runtime.hpp"
#include "app/store/store_candidate_start.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t startup_variable_bound = 8192;

std::string folder_name(const fs::path& folder) { return path_utf8(folder.filename()); }

// The folders above an image, nearest first, the file-system root excluded.
template <typename Visit>
void walk_ancestors(const fs::path& image, Visit visit) {
    // Ends on an empty parent for a relative path and on a folder that is its own parent for an
    // absolute one: "/a/b/c" visits "/a/b", then "/a".
    for (auto folder = image.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        visit(folder);
    }
}

bool helper_role(std::string_view role) {
    return role == "maintenance" || role == "maintenance-gui" || role == "crash-handler";
}

// An absolute path of a regular file, not itself a link, on which every link
// followed belongs to the system: a user's link could swap the image later.
bool ordinary_physical_path(const fs::path& image) {
    if (!image.has_root_directory()) return false;
    std::error_code error;
    if (!fs::is_regular_file(fs::status(image, error)) || error) return false;
    // The status call above follows links, so a link to a regular file gets past it;
    // symlink_status looks at the last path element itself.
    if (fs::is_symlink(fs::symlink_status(image, error)) || error) return false;
    const auto canonical = fs::canonical(image, error);
    return !error && canonical == resolve_system_links(image);
}

struct stat file_status(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // Saved at once, because building the message makes further calls that could overwrite
        // errno.
        const int error = errno;
        throw Error("file_read", "Cannot inspect file: " + path_utf8(path) + " (" +
                                     std::generic_category().message(error) + ")");
    }
    return status;
}

std::string stored_build_id(const LauncherStore& store, const std::string& sha) {
    const auto document = parse_json(
        read_file(LauncherStoreLayout(store.launcher).descriptor(sha), launcher_descriptor_limit),
        launcher_descriptor_limit);
    // A document that is no object yields end(), so one check refuses a wrong root, a missing key
    // and a value that is not text. The end test must stay first, since end() cannot be
    // dereferenced.
    const auto found = document.is_object() ? document.find("build_id") : document.end();
    require(found != document.end() && found->is_string(), "launcher_helper",
            "Native helper has no bounded launcher identity");
    return found->get<std::string>();
}

}  // namespace

bool launcher_startup_pending() { return !process_environment(startup_nonce_variable, startup_variable_bound).empty(); }

void reject_staged_image(const fs::path& image) {
    require_maintenance_runtime_image(image);
    require_complete_native_install_image(image);
    // The whole chain of parents is searched, so an image nested deep inside a staged tree is
    // caught too. The name counts only directly beneath the launcher folder; the same name
    // elsewhere is ignored.
    walk_ancestors(image, [](const fs::path& folder) {
        require(!(folder_name(folder) == store_entries::staging &&
                  folder_name(folder.parent_path()) == data_entries::launcher),
                "launcher_staging", "A staged Zarnu image cannot initialize; start the installed bootstrap",
                {"self status"});
    });
}

std::optional<ManagedVersion> managed_version(const fs::path& image) {
    std::optional<ManagedVersion> result;
    // Going upward, a later match lies further out and replaces the earlier.
    walk_ancestors(image, [&](const fs::path& folder) {
        const auto name = folder_name(folder);
        const auto versions = folder.parent_path();
        const auto launcher = versions.parent_path();
        // Matches <root>/<launcher>/<versions>/<64 characters>/... at any depth below. Folders of
        // another shape are passed over silently.
        if (name.size() != 64 || folder_name(versions) != store_entries::versions ||
            folder_name(launcher) != data_entries::launcher)
            return;
        hash_identity(name);
        result = ManagedVersion{ordinary_root(launcher.parent_path()), name};
    });
    return result;
}

// Compares the files the paths lead to, not their spelling. A path that cannot be inspected throws
// instead of counting as different.
bool same_file(const fs::path& left, const fs::path& right) {
    return posix_files::same_node(file_status(left), file_status(right));
}

std::unique_ptr<FileLock> launcher_helper_guard(const fs::path& image, std::string_view role,
                                                std::string_view build_id) {
    require(helper_role(role), "launcher_helper", "Unsupported native helper role");
    if (!build_id.empty()) validate_identifier(build_id);
    // Must precede the folder checks below: they read names out of the path as text, and a user's
    // link in it could hide where the image really lies.
    require(ordinary_physical_path(image), "launcher_identity", "Native helper image must be an ordinary physical path");
    reject_staged_image(image);

    const auto version = managed_version(image);
    // Null is a success here, meaning there is no version to protect; refusals are thrown.
    if (!version) return nullptr;

    const LauncherStore store(version->root);
    const std::string build = build_id.empty() ? stored_build_id(store, version->manifest_sha256) : std::string(build_id);
    const auto reference = LauncherVersionReference{build, version->manifest_sha256}.to_json();
    // Taken before the manifest and image are examined, so that no holder of the exclusive lease
    // can change the version between check and use. Should a later check throw, the lease is
    // released with this pointer.
    auto lease = store.version_guard(reference, LockMode::shared);
    const auto manifest = store.manifest(reference);

    const auto payload = store.payload(reference);
    const std::string* found = nullptr;
    // Several paths may declare the same role, so a mismatch moves on to the next entry instead of
    // refusing at once.
    for (const auto& [path, helper] : manifest.runtime_helpers) {
        if (helper != role) continue;
        if (same_file(safe_join(payload, path, true), image)) {
            found = &path;
            break;
        }
    }
    require(found != nullptr, "launcher_identity", "Running helper image differs from its declared native role");

    // The size first: a file of another size is refused without hashing it.
    const auto& listed = manifest.files.at(*found);
    require(fs::file_size(image) == listed.length && digest_file(image, "sha256") == listed.sha256, "content_mismatch",
            "Native helper image differs from its verified launcher inventory");
    return lease;
}

}  // namespace zarnu
