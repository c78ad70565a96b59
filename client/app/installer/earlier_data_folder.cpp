// Whether a fresh install may take over a folder that holds no installation
// record and no marker. Install replaces native/ and launcher/ and a later
// uninstall removes everything but player data, so a folder qualifies only
// when every entry in it, at every level, is this system's by content: a
// record that parses as this system writes it, an empty lock, a file that a
// stored descriptor, manifest or receipt lists. Names and modes are no such
// evidence: a user's private folder may hold anything under any name. A file
// manager's files count for nothing at any level.
//
// Each folder is checked by the rule its name calls for, and each rule below
// tells, for the names of one folder, what the entry of that name must be.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/installer/native_package.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/files.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The first entry at or below a path that is not this system's; none when all are.
using Found = std::optional<fs::path>;
using Rule = std::function<Found(const fs::path& entry)>;
// The rule for an entry of a folder by its name; an empty rule: no entry of
// that name is this system's.
using Names = std::function<Rule(const std::string& name)>;

constexpr std::uint64_t record_bound = 1 << 20;

fs::file_status own_status(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error);
}

// What desktop file managers write into any folder a user opens.
bool file_manager_entry(const std::string& name, const fs::path& path) {
    return (name == ".DS_Store" || name == "Icon\r") && fs::is_regular_file(own_status(path));
}

// ---- Rules for one entry, by what it holds

// Whatever the entry holds: the player's own data.
Found anything(const fs::path&) { return std::nullopt; }

Found regular_file(const fs::path& path) { return fs::is_regular_file(own_status(path)) ? Found() : Found(path); }

// A record that parses as a JSON object, as every record of this system does.
Found json_record(const fs::path& path) {
    if (!fs::is_regular_file(own_status(path))) return path;
    try {
        if (parse_json(read_file(path, record_bound), record_bound).is_object()) return std::nullopt;
    } catch (const std::exception&) {
    }
    return path;
}

Found empty_file(const fs::path& path) {
    const fs::file_status status = own_status(path);
    std::error_code error;
    return fs::is_regular_file(status) && fs::file_size(path, error) == 0 && !error ? Found() : Found(path);
}

// A file whose first bytes are `prefix`, those this system writes there.
Found starting_with(const std::string& prefix, const fs::path& path) {
    if (!fs::is_regular_file(own_status(path))) return path;
    try {
        return read_file(path, record_bound).starts_with(prefix) ? Found() : Found(path);
    } catch (const std::exception&) {
        return path;
    }
}

// A tree whose files are all `listed` (relative to its root), the listed
// files' asides of an interrupted swap ("NAME.old") included; folders on the
// way to them hold nothing else.
Found listed_tree(const std::set<std::string>& listed, const fs::path& root) {
    if (!fs::is_directory(own_status(root))) return root;
    try {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
            const fs::file_status status = entry.symlink_status();
            if (fs::is_directory(status) || file_manager_entry(entry.path().filename().string(), entry.path()))
                continue;
            const std::string name = path_utf8(entry.path().lexically_relative(root));
            const bool aside = name.ends_with(".old") && listed.contains(name.substr(0, name.size() - 4));
            if (!fs::is_regular_file(status) || (!listed.contains(name) && !aside)) return entry.path();
        }
    } catch (const std::exception&) {
        return root;
    }
    return std::nullopt;
}

// ---- Folders: every entry passes the rule its name calls for

// The name a write temporary ("NAME.<32 hex>.tmp") is named after, or "".
std::string written_name(const std::string& name) {
    constexpr std::size_t tail = 1 + 32 + 4;
    if (name.size() <= tail || !name.ends_with(".tmp") || name[name.size() - tail] != '.') return "";
    const std::string stem = name.substr(0, name.size() - tail);
    return is_write_temporary(name, stem) ? stem : "";
}

Found folder(const fs::path& path, const Names& names);

Rule no_entry(const std::string&) { return {}; }

// A folder as an interrupted creation leaves it: empty.
Found empty_folder(const fs::path& path) { return folder(path, no_entry); }

Found fileless_tree(const fs::path& path);
Rule fileless_entry(const std::string&) { return fileless_tree; }

// Folders, and in them only folders: what a writer whose files cannot be
// told by content leaves before it writes any.
Found fileless_tree(const fs::path& path) { return folder(path, fileless_entry); }

// One entry of a folder: a file manager's, a private folder's creation
// temporary (left empty), a write temporary of a file the folder may hold
// (an interrupted write of it, whatever it holds), or an entry its name
// gives a rule to.
Found entry_found(const fs::path& entry, const std::string& name, const Names& names) {
    if (file_manager_entry(name, entry)) return std::nullopt;
    if (posix_files::is_folder_temporary(name)) return empty_folder(entry);
    const std::string written = written_name(name);
    if (!written.empty() && names(written)) return fs::is_regular_file(own_status(entry)) ? Found() : Found(entry);
    const Rule rule = names(name);
    return rule ? rule(entry) : Found(entry);
}

Found folder(const fs::path& path, const Names& names) {
    if (!fs::is_directory(own_status(path))) return path;
    std::vector<std::string> listed;
    try {
        listed = folder_names(path);
    } catch (const std::exception&) {
        return path;
    }
    for (const std::string& name : listed) {
        if (Found found = entry_found(path / name, name, names)) return found;
    }
    return std::nullopt;
}

Rule folder_of(Names names) {
    return [names = std::move(names)](const fs::path& path) { return folder(path, names); };
}

Rule when(bool ours, Rule rule) { return ours ? rule : Rule(); }

Rule json_file(const std::string& name) { return when(name.ends_with(".json"), json_record); }

// ---- The launcher store

// What a launcher store's own records say of the rest of it.
struct StoreEvidence {
    fs::path manifests;              // the stored descriptors, which list each version's files
    std::set<std::string> received;  // the files and partials its download receipts name
};

// The files a stored launcher descriptor lists; none when it cannot be read.
std::optional<std::set<std::string>> descriptor_files(const fs::path& descriptor) {
    try {
        std::set<std::string> listed;
        const LauncherManifest manifest = LauncherManifest::parse(
            parse_json(read_file(descriptor, launcher_descriptor_limit), launcher_descriptor_limit));
        for (const auto& [file, entry] : manifest.files) listed.insert(file);
        return listed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What a download receipt names: the finished file and its partial.
std::set<std::string> received_names(const fs::path& receipts) {
    std::set<std::string> names;
    std::error_code error;
    if (!fs::is_directory(own_status(receipts))) return names;
    for (const fs::directory_entry& entry : fs::directory_iterator(receipts, error)) {
        try {
            const json receipt = parse_json(read_file(entry.path(), record_bound), record_bound);
            for (const char* key : {"target", "temporary"}) {
                if (receipt.contains(key) && receipt.at(key).is_string()) names.insert(receipt.at(key).get<std::string>());
            }
        } catch (const std::exception&) {
        }
    }
    return names;
}

// The SHA-256 of the version the store's layout gives the entry `name` of
// `folder` to; empty text when it belongs to none.
std::string version_of(std::string_view folder, const std::string& name) {
    const EntryClaim claim = LauncherStoreLayout::claim(folder, name);
    return claim.owner == EntryClaim::Owner::version ? claim.key : std::string();
}

// manifests/: a descriptor that parses for each version.
Rule stored_descriptor(const std::string& name) {
    return when(!version_of(store_entries::manifests, name).empty(), json_record);
}

// A version's tree: every file in it is one its stored descriptor lists.
Found version_tree(const fs::path& descriptor, const fs::path& tree) {
    const std::optional<std::set<std::string>> listed = descriptor_files(descriptor);
    return listed ? listed_tree(*listed, tree) : Found(tree);
}

// versions/: a version's tree, checked against the descriptor stored for it.
Rule stored_version(const fs::path& manifests, const std::string& name) {
    const std::string version = version_of(store_entries::versions, name);
    if (version.empty()) return {};
    return std::bind_front(version_tree, manifests / (version + ".json"));
}

// downloads/: a file a receipt names, and the resume record of one.
Rule received_download(const std::set<std::string>& received, const std::string& name) {
    if (received.contains(name)) return regular_file;
    const std::string resumed = name.ends_with(".resume.json") ? name.substr(0, name.size() - 12) : "";
    return when(received.contains(resumed), json_record);
}

// leases/versions/: an empty lock for each version.
Rule version_lease(const std::string& name) {
    return when(!version_of(store_entries::version_leases, name).empty(), empty_file);
}

// leases/attempts/: a startup's empty lock and the records beside it.
Rule startup_lease(const std::string& name) {
    if (name.ends_with(".lock")) return empty_file;
    return json_file(name);
}

// leases/: the folders of the two kinds of lease.
Rule lease_folder(const std::string& name) {
    const std::string folder = std::string(store_entries::leases) + "/" + name;
    if (folder == store_entries::version_leases) return folder_of(version_lease);
    if (folder == store_entries::attempt_leases) return folder_of(startup_lease);
    return {};
}

// launcher/: its records and owner lock, descriptors that parse, versions
// whose every file their descriptor lists, downloads a receipt names, and
// leases, health records, intents, failure markers and the marks of starts
// the user's session ended as the store writes them; a staging only while it
// holds no file.
Rule store_entry(const StoreEvidence& evidence, const std::string& name) {
    namespace entries = store_entries;
    if (name == entries::owner_lock) return empty_file;
    if (name == entries::record || name == entries::cleanup || name == entries::start_marker) return json_record;
    if (name == entries::manifests) return folder_of(stored_descriptor);
    if (name == entries::versions) return folder_of(std::bind_front(stored_version, evidence.manifests));
    if (name == entries::downloads) return folder_of(std::bind_front(received_download, std::cref(evidence.received)));
    if (name == entries::leases) return folder_of(lease_folder);
    if (name == entries::download_intents || name == entries::intents || name == entries::health ||
        name == entries::rejected || name == entries::interrupted) {
        return folder_of(json_file);
    }
    if (name == entries::staging) return fileless_tree;
    return {};
}

Found launcher_store(const fs::path& store) {
    const StoreEvidence evidence{.manifests = store / store_entries::manifests,
                                 .received = received_names(store / store_entries::download_intents)};
    return folder(store, std::bind_front(store_entry, std::cref(evidence)));
}

// ---- The trust cache and native/

// A trust cache: its lock and the repository's metadata documents.
Rule trust_entry(const std::string& name) {
    if (name == ".lock") return empty_file;
    return json_file(name);
}

Found trust_cache(const fs::path& trust) { return folder(trust, trust_entry); }

// The files a bootstrap tree may hold: those of the installed bootstrap's
// manifest and of the package's, as an interrupted run may have put either in
// place.
std::set<std::string> bootstrap_files(const DataPaths& paths, const NativePackage& package) {
    std::set<std::string> files;
    for (const auto& [name, file] : package.bootstrap.files) files.insert(name);
    try {
        for (const auto& [name, file] : current_bootstrap(paths).files) files.insert(name);
    } catch (const std::exception&) {
    }
    return files;
}

Rule theme_entry(const std::set<std::string>& named, const std::string& name) {
    if (name == "theme.json") return json_record;
    return when(named.contains(name), regular_file);
}

// A theme folder as a commit writes it from the package: "theme.json" and
// the package theme's files.
Rule theme_folder(const NativePackage& package) {
    std::set<std::string> named{"theme.json"};
    if (package.theme) {
        for (const auto& [name, bytes] : package.theme->files) named.insert(name);
    }
    return folder_of(std::bind_front(theme_entry, std::move(named)));
}

// The rules native/ needs of the package and of the installed bootstrap.
struct NativeRules {
    Rule bootstrap;
    Rule theme;
    std::string theme_name;
};

// A staged launcher root: the store a run prepares.
Rule staged_store(const std::string& name) { return when(name == data_entries::launcher, launcher_store); }

// A part a run prepares, or one it put aside, named after the part.
Rule staged_part(const NativeRules& rules, const std::string& name) {
    namespace entries = data_entries;
    const std::string aside = entries::aside_prefix;
    const std::string stem = name.starts_with(aside) ? name.substr(aside.size()) : name;
    if (stem == entries::staged_bootstrap) return rules.bootstrap;
    if (stem == entries::staged_launcher_root) return folder_of(staged_store);
    if (stem == entries::launcher) return launcher_store;
    if (stem == entries::staged_trust) return trust_cache;
    if (stem == entries::staged_theme) return rules.theme;
    return {};
}

// native/staging/: a run's folder of parts, or a part directly.
Rule staging_entry(const NativeRules& rules, const std::string& name) {
    if (is_lower_hex(name, 32)) return folder_of(std::bind_front(staged_part, std::cref(rules)));
    return staged_part(rules, name);
}

const std::set<std::string> native_records{
    data_entries::installation,     data_entries::setup_status,        data_entries::bootstrap_json,
    data_entries::shortcut_ledger,  data_entries::bootstrap_update_pending, data_entries::bootstrap_update_rejected,
    data_entries::bootstrap_old_files, data_entries::bootstrap_update_check};

// native/: the installer's records, bootstrap, staging, theme and brand
// icon, the shortcut ledger and its lock, and the bootstrap self-update's
// records; a self-update's trees and downloads only while they hold no file.
Rule native_entry(const NativeRules& rules, const std::string& name) {
    namespace entries = data_entries;
    if (name == entries::bootstrap) return rules.bootstrap;
    if (name == rules.theme_name) return rules.theme;
    if (name == entries::staging) return folder_of(std::bind_front(staging_entry, std::cref(rules)));
    if (name == entries::brand_icon) return std::bind_front(starting_with, std::string("\0\0\1\0", 4));
    if (name == entries::shortcut_ledger_lock || name == entries::bootstrap_update_lock) return empty_file;
    if (name == entries::bootstrap_update || name == entries::bootstrap_update_partial ||
        name == entries::bootstrap_downloads) {
        return fileless_tree;
    }
    return when(native_records.contains(name), json_record);
}

Found native_folder(const DataPaths& paths, const NativePackage& package) {
    const NativeRules rules{.bootstrap = std::bind_front(listed_tree, bootstrap_files(paths, package)),
                            .theme = theme_folder(package),
                            .theme_name = path_utf8(paths.theme().filename())};
    return folder(paths.native, std::bind_front(native_entry, std::cref(rules)));
}

// ---- The data folder

// An entry at the top of the data folder.
Rule data_folder_entry(const DataPaths& paths, const NativePackage& package, const std::string& name) {
    if (name == path_utf8(paths.setup_lock.filename()) || name == path_utf8(paths.native_bootstrap_lock.filename()))
        return empty_file;
    if (name == path_utf8(paths.setup_incomplete.filename())) return json_record;
    if (player_data.contains(name)) return anything;
    if (name == data_entries::native) {
        return [&paths, &package](const fs::path&) { return native_folder(paths, package); };
    }
    if (name == data_entries::launcher) return launcher_store;
    if (name == data_entries::trust) return trust_cache;
    if (name == data_entries::repository) return json_record;
    if (name == data_entries::repository_ca) return std::bind_front(starting_with, "-----BEGIN ");
    return {};
}

}  // namespace

std::optional<fs::path> foreign_entry(const DataPaths& paths, const NativePackage& package) {
    const std::string setup_lock = path_utf8(paths.setup_lock.filename());
    bool zarnu_entry = false;
    std::optional<fs::path> first;
    const Found found = folder(paths.root, [&](const std::string& name) {
        if (!first && name != setup_lock) first = paths.root / name;
        zarnu_entry = zarnu_entry || zarnu_entries.contains(name);
        return data_folder_entry(paths, package, name);
    });
    if (found) return found;
    // Only a folder with an entry of an earlier installation or of its
    // player is one; an empty one, or one with only the setup lock, is new.
    if (!zarnu_entry && first) return first;
    return std::nullopt;
}

}  // namespace zarnu
