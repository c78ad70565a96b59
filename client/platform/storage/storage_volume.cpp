/*
 * Works out whether a volume has room for an installation, in bytes and in file entries side by
 * side. Inspection yields a checked StorageVolume, from which a JSON budget is started with zero
 * needs; a plan fills in its download and staging needs, and the finishing step derives peaks and
 * shortfalls from them. That order matters, because the derived fields do not follow later
 * changes. The last function turns a shortfall in a finished plan into an exception.
 */
#include "platform/storage/storage_volume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include "domain/error.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace fs = std::filesystem;

namespace {

// std::filesystem reports a space figure it cannot determine as this value, so it must not be
// taken for a real capacity.
constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
// Room kept on top of the computed needs: 16 MiB for an install, and 20 MiB in the native payload
// plan, which replaces the first figure.
constexpr std::uint64_t install_control_margin_bytes = 16777216;
constexpr std::uint64_t native_payload_control_margin_bytes = 20971520;
constexpr std::uint64_t control_margin_file_entries = 64;

// Later arithmetic relies on these rules: a nonzero allocation unit keeps the remainder in
// round_up defined, and available never above capacity keeps the subtractions in
// finish_storage_volume_budget from wrapping. It runs after inspection and again when a budget is
// started, since a volume may also reach that point filled in by a caller.
void validate(const StorageVolume& volume) {
    require(volume.path.has_root_directory() && !volume.device.empty() && volume.allocation_unit != 0 &&
                volume.capacity_bytes != all_ones && volume.available_bytes <= volume.capacity_bytes,
            "volume_query", "Storage capacity or allocation geometry is unavailable");
    // The two counters are either both known or both absent, so later code may test one and use
    // the other.
    require(volume.inode_capacity.has_value() == volume.available_inodes.has_value(), "volume_query",
            "Storage file-entry counters are incomplete");
    if (volume.inode_capacity) {
        require(*volume.inode_capacity != 0 && *volume.inode_capacity != all_ones &&
                    *volume.available_inodes <= *volume.inode_capacity,
                "volume_query", "Storage file-entry counters are invalid");
    }
}

// With a unit of 4096, a length of 4097 leaves remainder 1 and grows by 4095 to 8192, while 8192
// and 0 stay as they are. The unit must not be zero.
std::uint64_t round_up(std::uint64_t length, std::uint64_t unit) {
    const std::uint64_t remainder = length % unit;
    return remainder == 0 ? length : add(length, unit - remainder);
}

std::uint64_t tree_entries(const SnapshotManifest& manifest) {
    // The empty text stands for the root, which takes an entry of its own.
    std::set<std::string, std::less<>> directories{std::string()};
    for (const auto& [relative, file] : manifest.files) {
        // Each prefix that ends before a slash is a folder, and the set merges those that files
        // share. The files a/b/c and a/d give the root, a and a/b, so the result is 2 + 3 = 5.
        for (std::size_t slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1)) {
            directories.insert(relative.substr(0, slash));
        }
    }
    return add(manifest.files.size(), directories.size());
}

// Every file entry and folder is charged one allocation unit on top of the data.
std::uint64_t tree_allocation(const SnapshotManifest& manifest, std::uint64_t unit) {
    // With a unit of 4096, a single file a/b of 5000 bytes takes 8192 for its data. The file, the
    // folder a and the root add three more units, 12288, for a total of 20480.
    std::uint64_t total = 0;
    for (const auto& [relative, file] : manifest.files) total = add(total, round_up(file.length, unit));
    return add(total, multiply(tree_entries(manifest), unit));
}

// A missing key or a null throws instead of counting as zero, so an optional counter has to be
// tested for null before it is read here.
std::uint64_t number(const nlohmann::json& budget, const char* key) {
    return budget.at(key).get<std::uint64_t>();
}

}  // namespace

// Throws instead of wrapping, because a wrapped sum would look like a small need and let an
// installation pass on a volume that cannot hold it.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    require(!__builtin_add_overflow(a, b, &sum), "size_limit", "Peak storage calculation overflowed");
    return sum;
}

std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    require(!__builtin_mul_overflow(a, b, &product), "size_limit", "Peak storage calculation overflowed");
    return product;
}

StorageVolume inspect_storage_volume(const fs::path& directory) {
    require(directory.has_root_directory() && fs::is_directory(fs::status(directory)) &&
                !fs::is_symlink(fs::symlink_status(directory)),
            "unsafe_path", "Storage needs an ordinary absolute directory");

    StorageVolume volume;
    volume.path = directory;
    // The available figure is what an unprivileged process may use. Space the file system holds
    // back therefore counts as unavailable, although no file occupies it.
    const fs::space_info space = fs::space(directory);
    volume.capacity_bytes = space.capacity;
    volume.available_bytes = space.available;

    struct stat status {};
    struct statvfs statistics {};
    require(::stat(directory.c_str(), &status) == 0 && ::statvfs(directory.c_str(), &statistics) == 0,
            "volume_query", "Cannot inspect storage volume allocation geometry");

    // Linux device numbers are unsigned 64-bit: they are printed as they stand.
    volume.device = "device:" + std::to_string(static_cast<std::uint64_t>(status.st_dev));
    // The fragment size is the unit in which statvfs counts blocks; the block size stands in when
    // it is reported as 0. If both are 0, validate throws.
    volume.allocation_unit = statistics.f_frsize != 0 ? statistics.f_frsize : statistics.f_bsize;

    // Volumes without real file-entry accounting report 0 or all-ones; then the
    // budget checks bytes only.
    constexpr auto unknown = std::numeric_limits<fsfilcnt_t>::max();
    if (statistics.f_files != 0 && statistics.f_files != unknown && statistics.f_favail != unknown) {
        volume.inode_capacity = statistics.f_files;
        volume.available_inodes = statistics.f_favail;
    }
    validate(volume);
    return volume;
}

// The identity comes from the opened folder, not from its name. The name is then looked up without
// following links and must lead to the same node, so a folder replaced between the two steps
// throws instead of yielding an identity that no longer fits the path.
DirectoryIdentity inspect_storage_directory(const fs::path& directory) {
    const posix_files::DescriptorHolder folder(::open(directory.c_str(), posix_files::walk_flags));
    require(folder.valid(), "unsafe_path", "Cannot inspect prepared directory identity");

    struct stat opened {};
    struct stat named {};
    const bool same = ::fstat(folder.get(), &opened) == 0 && S_ISDIR(opened.st_mode) &&
                      ::lstat(directory.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
                      posix_files::same_node(named, opened);
    require(same, "unsafe_path", "Prepared directory is linked, replaced or unavailable");
    return {static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)};
}

// Gives callers the same count that the plans charge for staging, root included.
std::uint64_t snapshot_storage_file_entries(const SnapshotManifest& manifest) {
    return tree_entries(manifest);
}

// Starts a budget that is not yet usable for a decision: the needs are zero and the derived fields
// are absent until finish_storage_volume_budget adds them. Unknown file-entry counters are stored
// as null, which the finishing step relies on.
nlohmann::json make_storage_volume_budget(const StorageVolume& volume) {
    validate(volume);
    nlohmann::json budget = nlohmann::json::object();
    budget["path"] = path_utf8(volume.path);
    budget["allocation_unit"] = volume.allocation_unit;
    budget["capacity_bytes"] = volume.capacity_bytes;
    budget["available_bytes"] = volume.available_bytes;
    budget["inode_capacity"] = volume.inode_capacity ? nlohmann::json(*volume.inode_capacity) : nullptr;
    budget["available_inodes"] = volume.available_inodes ? nlohmann::json(*volume.available_inodes) : nullptr;
    budget["download_bytes"] = std::uint64_t{0};
    budget["download_file_entries"] = std::uint64_t{0};
    budget["staging_bytes"] = std::uint64_t{0};
    budget["staging_file_entries"] = std::uint64_t{0};
    budget["control_margin_bytes"] = install_control_margin_bytes;
    budget["control_margin_file_entries"] = control_margin_file_entries;
    return budget;
}

// Call this once the needs and the margin are final. It reads the input fields without changing
// them, so a second call after a change recomputes the results consistently.
void finish_storage_volume_budget(nlohmann::json& budget) {
    const std::uint64_t need = add(add(number(budget, "download_bytes"), number(budget, "staging_bytes")),
                                   number(budget, "control_margin_bytes"));
    budget["additional_bytes"] = need;

    const std::uint64_t capacity = number(budget, "capacity_bytes");
    const std::uint64_t available = number(budget, "available_bytes");
    // For a capacity of 100 with 30 available and a need of 50, existing is 70, the peak is 120
    // and the shortfall is 20. The peak may exceed the capacity; that is how a lack of room shows.
    const std::uint64_t existing = capacity - available;
    budget["existing_or_unavailable_bytes"] = existing;
    budget["peak_capacity_bytes"] = add(existing, need);
    budget["shortfall_bytes"] = need > available ? need - available : 0;

    const std::uint64_t entries =
        add(add(number(budget, "download_file_entries"), number(budget, "staging_file_entries")),
            number(budget, "control_margin_file_entries"));
    budget["additional_file_entries"] = entries;

    // Null keeps an unknown result apart from a measured shortfall of zero;
    // require_install_storage lets it pass.
    if (budget.at("available_inodes").is_null()) {
        budget["existing_or_unavailable_inodes"] = nullptr;
        budget["peak_inodes"] = nullptr;
        budget["shortfall_file_entries"] = nullptr;
        return;
    }
    const std::uint64_t inode_capacity = number(budget, "inode_capacity");
    const std::uint64_t available_inodes = number(budget, "available_inodes");
    const std::uint64_t existing_inodes = inode_capacity - available_inodes;
    budget["existing_or_unavailable_inodes"] = existing_inodes;
    budget["peak_inodes"] = add(existing_inodes, entries);
    budget["shortfall_file_entries"] = entries > available_inodes ? entries - available_inodes : 0;
}

// Charges the archive and the expanded tree together, since both are on the volume at the peak.
// With a verified archive in the cache the download needs stay zero and the tree alone is charged.
nlohmann::json plan_install_storage(const SnapshotManifest& manifest, const StorageVolume& volume,
                                    bool verified_archive_cached,
                                    std::uint64_t existing_archive_allocation_bytes, bool existing_partial) {
    require(existing_archive_allocation_bytes == 0 || existing_partial, "volume_query",
            "Existing allocation needs an owned partial file");

    nlohmann::json budget = make_storage_volume_budget(volume);
    const std::uint64_t unit = volume.allocation_unit;
    if (!verified_archive_cached) {
        const std::uint64_t archive = round_up(manifest.archive_length, unit);
        // Space the partial file already occupies is not charged twice, and one larger than the
        // archive gives 0 instead of wrapping. With a unit of 4096, an archive of 10000 bytes
        // rounds to 12288: a partial file holding 8192 leaves 4096 to find, and without one the
        // charge is 12288 + 4096 = 16384.
        const std::uint64_t missing =
            archive >= existing_archive_allocation_bytes ? archive - existing_archive_allocation_bytes : 0;
        // A new partial file costs one allocation unit for its entry.
        budget["download_file_entries"] = std::uint64_t{existing_partial ? 0u : 1u};
        budget["download_bytes"] = add(missing, existing_partial ? 0 : unit);
    }
    budget["staging_bytes"] = tree_allocation(manifest, unit);
    budget["staging_file_entries"] = tree_entries(manifest);
    finish_storage_volume_budget(budget);

    return {
        {"schema_version", 1},
        {"reserved", false},
        {"verified_archive_cached", verified_archive_cached},
        {"existing_partial", existing_partial},
        {"existing_archive_allocation_bytes", existing_archive_allocation_bytes},
        {"volume", std::move(budget)},
    };
}

// Both trees are charged in full, each with its own root, even where they have folder names in
// common. Extra entries cost one unit each, and the download fields stay zero.
nlohmann::json plan_native_payload_storage(const SnapshotManifest& first_payload,
                                           const SnapshotManifest& second_payload,
                                           const StorageVolume& volume, std::uint64_t extra_file_entries) {
    nlohmann::json budget = make_storage_volume_budget(volume);
    const std::uint64_t unit = volume.allocation_unit;
    budget["staging_bytes"] =
        add(add(tree_allocation(first_payload, unit), tree_allocation(second_payload, unit)),
            multiply(extra_file_entries, unit));
    budget["staging_file_entries"] =
        add(add(tree_entries(first_payload), tree_entries(second_payload)), extra_file_entries);
    // The margin has to be replaced before the budget is finished, because the total need is
    // computed from it.
    budget["control_margin_bytes"] = native_payload_control_margin_bytes;
    finish_storage_volume_budget(budget);
    return {{"schema_version", 1}, {"reserved", false}, {"volume", std::move(budget)}};
}

// Returns quietly when nothing is short and throws insufficient_space otherwise. The plan must
// hold a finished budget: a missing byte shortfall throws from the lookup, whereas a missing or
// null entry shortfall counts as zero.
void require_install_storage(const nlohmann::json& plan, const std::string& location_hint) {
    const nlohmann::json& volume = plan.at("volume");
    const std::uint64_t bytes = volume.at("shortfall_bytes").get<std::uint64_t>();
    std::uint64_t entries = 0;
    if (volume.is_object() && volume.contains("shortfall_file_entries") &&
        !volume.at("shortfall_file_entries").is_null()) {
        entries = volume.at("shortfall_file_entries").get<std::uint64_t>();
    }
    if (bytes == 0 && entries == 0) return;

    // A byte shortfall is reported first and alone.
    const bool reporting_bytes = bytes != 0;
    const std::uint64_t count = reporting_bytes ? bytes : entries;
    const char* unit_text = reporting_bytes ? (count == 1 ? " more byte" : " more bytes")
                                            : (count == 1 ? " more file entry" : " more file entries");
    const std::string message = "Storage at " + volume.at("path").get<std::string>() + " needs " +
                                std::to_string(count) + unit_text + " before installation; free space first";
    // The error carries a next step for the user: the given location when there is one, or else
    // the status command.
    const std::string step = location_hint.empty() ? std::string("zarnu-install --status --data-dir PATH")
                                                   : "locations " + location_hint;
    throw Error("insufficient_space", message, {step});
}

}  // namespace zarnu
