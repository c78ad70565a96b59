// Whether a fresh install may take over a folder that holds no installation
// record and no marker. Install replaces native/ and launcher/ and a later
// uninstall removes everything but player data, so a folder qualifies only
// when every entry in it, at every level, is this system's by content: a
// record that parses as this system writes it, an empty lock, a file that a
// stored descriptor, manifest or receipt lists. Names and modes are no such
// evidence: a user's private folder may hold anything under any name. A file
// manager's files count for nothing at any level.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/installer/native_package.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lock_renewal.hpp"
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

// A file whose first bytes are those this system writes there.
Rule starting_with(std::string prefix) {
    return [prefix](const fs::path& path) -> Found {
        if (!fs::is_regular_file(own_status(path))) return path;
        try {
            return read_file(path, record_bound).starts_with(prefix) ? Found() : Found(path);
        } catch (const std::exception&) {
            return path;
        }
    };
}

// The name a write temporary ("NAME.<32 hex>.tmp") is named after, or "".
std::string written_name(const std::string& name) {
    constexpr std::size_t tail = 1 + 32 + 4;
    if (name.size() <= tail || !name.ends_with(".tmp") || name[name.size() - tail] != '.') return "";
    const std::string stem = name.substr(0, name.size() - tail);
    return is_write_temporary(name, stem) ? stem : "";
}

Found folder(const fs::path& path, const Names& names);

// A folder as an interrupted creation leaves it: empty.
Found empty_folder(const fs::path& path) {
    return folder(path, [](const std::string&) { return Rule(); });
}

// Folders, and in them only folders: what a writer whose files cannot be
// told by content leaves before it writes any.
Found fileless_tree(const fs::path& path) {
    return folder(path, [](const std::string&) { return Rule(fileless_tree); });
}

// Every entry passes the rule its name calls for. A write temporary of a
// file the folder may hold is an interrupted write of it, whatever it holds;
// a private folder's creation temporary is left empty.
Found folder(const fs::path& path, const Names& names) {
    if (!fs::is_directory(own_status(path))) return path;
    std::vector<std::string> listed;
    try {
        listed = folder_names(path);
    } catch (const std::exception&) {
        return path;
    }
    for (const std::string& name : listed) {
        const fs::path entry = path / name;
        if (file_manager_entry(name, entry)) continue;
        if (posix_files::is_folder_temporary(name)) {
            if (Found found = empty_folder(entry)) return found;
            continue;
        }
        const std::string written = written_name(name);
        if (!written.empty() && names(written)) {
            if (!fs::is_regular_file(own_status(entry))) return entry;
            continue;
        }
        const Rule rule = names(name);
        if (!rule) return entry;
        if (Found found = rule(entry)) return found;
    }
    return std::nullopt;
}

Rule folder_of(Names names) {
    return [names = std::move(names)](const fs::path& path) { return folder(path, names); };
}

Rule when(bool ours, Rule rule) { return ours ? rule : Rule(); }

// A tree whose files are all listed (relative to its root), the listed
// files' asides of an interrupted swap ("NAME.old") included; folders on the
// way to them hold nothing else.
Rule listed_tree(std::set<std::string> listed) {
    return [listed = std::move(listed)](const fs::path& root) -> Found {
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
    };
}

const Rule json_files = folder_of([](const std::string& name) { return when(name.ends_with(".json"), json_record); });

bool version_name(const std::string& name) { return name.size() == 64 && is_lower_hex(name, 64); }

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

// A launcher store: its records and owner lock, descriptors that parse,
// versions whose every file their descriptor lists, downloads a receipt
// names, and leases, health records and intents as the store writes them.
Found launcher_store(const fs::path& store) {
    const std::set<std::string> received = received_names(store / "download-intents");
    const fs::path manifests = store / "manifests";
    const Rule versions = folder_of([&](const std::string& version) -> Rule {
        if (!version_name(version)) return {};
        return [&, version](const fs::path& entry) -> Found {
            const std::optional<std::set<std::string>> listed = descriptor_files(manifests / (version + ".json"));
            return listed ? listed_tree(*listed)(entry) : Found(entry);
        };
    });
    const Rule downloads = folder_of([&](const std::string& name) -> Rule {
        if (received.contains(name)) return [](const fs::path& entry) {
            return fs::is_regular_file(own_status(entry)) ? Found() : Found(entry);
        };
        const std::string resumed = name.ends_with(".resume.json") ? name.substr(0, name.size() - 12) : "";
        return when(received.contains(resumed), json_record);
    });
    const Rule leases = folder_of([](const std::string& name) -> Rule {
        if (name == "versions") return folder_of([](const std::string& lease) { return when(version_lease_name(lease), empty_file); });
        if (name == "attempts") {
            return folder_of([](const std::string& file) -> Rule {
                if (file.ends_with(".lock")) return empty_file;
                return when(file.ends_with(".json"), json_record);
            });
        }
        return {};
    });
    return folder(store, [&](const std::string& name) -> Rule {
        if (name == "bootstrap.lock") return empty_file;
        if (name == "installation.json" || name == "cleanup.json" || name == "start-attempt.json") return json_record;
        if (name == "manifests") {
            return folder_of([](const std::string& stored) {
                return when(stored.ends_with(".json") && version_name(stored.substr(0, 64)) && stored.size() == 69,
                            json_record);
            });
        }
        if (name == "versions") return versions;
        if (name == "downloads") return downloads;
        if (name == "leases") return leases;
        if (name == "download-intents" || name == "intents" || name == "health" || name == "rejected") {
            return json_files;
        }
        if (name == "staging") return fileless_tree;
        return {};
    });
}

// A trust cache: its lock and the repository's metadata documents.
Found trust_cache(const fs::path& trust) {
    return folder(trust, [](const std::string& name) -> Rule {
        if (name == ".lock") return empty_file;
        return when(name.ends_with(".json"), json_record);
    });
}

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

// A theme folder as a commit writes it from the package: "theme.json" and
// the package theme's files.
Rule theme_folder(const NativePackage& package) {
    std::set<std::string> named{"theme.json"};
    if (package.theme) {
        for (const auto& [name, bytes] : package.theme->files) named.insert(name);
    }
    return folder_of([named](const std::string& name) -> Rule {
        if (name == "theme.json") return json_record;
        return when(named.contains(name), [](const fs::path& entry) {
            return fs::is_regular_file(own_status(entry)) ? Found() : Found(entry);
        });
    });
}

// native/: the installer's records, bootstrap, staging, theme and brand
// icon, the shortcut ledger and its lock, and the bootstrap self-update's
// records; a self-update's trees and downloads only while they hold no file.
Found native_folder(const DataPaths& paths, const NativePackage& package) {
    namespace entries = data_entries;
    const Rule bootstrap = listed_tree(bootstrap_files(paths, package));
    const Rule theme = theme_folder(package);
    const Rule store = folder_of([](const std::string& name) { return when(name == data_entries::launcher, launcher_store); });
    // A part a run prepares, or one it put aside, named after the part.
    const auto part = [&](const std::string& name) -> Rule {
        std::string stem = name.starts_with(entries::aside_prefix) ? name.substr(std::string(entries::aside_prefix).size()) : name;
        if (stem == entries::staged_bootstrap) return bootstrap;
        if (stem == entries::staged_launcher_root) return store;
        if (stem == entries::launcher) return launcher_store;
        if (stem == entries::staged_trust) return trust_cache;
        if (stem == entries::staged_theme) return theme;
        return {};
    };
    const Rule staging = folder_of([&](const std::string& name) -> Rule {
        if (is_lower_hex(name, 32)) return folder_of(part);
        return part(name);
    });
    const std::string theme_name = path_utf8(paths.theme().filename());
    return folder(paths.native, [&](const std::string& name) -> Rule {
        if (name == entries::bootstrap) return bootstrap;
        if (name == theme_name) return theme;
        if (name == entries::staging) return staging;
        if (name == entries::brand_icon) return starting_with(std::string("\0\0\1\0", 4));
        if (name == entries::shortcut_ledger_lock || name == entries::bootstrap_update_lock) return empty_file;
        if (name == entries::bootstrap_update || name == entries::bootstrap_update_partial ||
            name == entries::bootstrap_downloads) {
            return fileless_tree;
        }
        const std::set<std::string> records{entries::installation, entries::setup_status, entries::bootstrap_json,
                                            entries::shortcut_ledger, entries::bootstrap_update_pending,
                                            entries::bootstrap_update_rejected, entries::bootstrap_old_files,
                                            entries::bootstrap_update_check};
        return when(records.contains(name), json_record);
    });
}

}  // namespace

std::optional<fs::path> foreign_entry(const DataPaths& paths, const NativePackage& package) {
    const std::string setup_lock = path_utf8(paths.setup_lock.filename());
    bool zarnu_entry = false;
    std::optional<fs::path> first;
    const Found found = folder(paths.root, [&](const std::string& name) -> Rule {
        if (!first && name != setup_lock) first = paths.root / name;
        zarnu_entry = zarnu_entry || zarnu_entries.contains(name);
        if (name == setup_lock || name == path_utf8(paths.native_bootstrap_lock.filename())) return empty_file;
        if (name == path_utf8(paths.setup_incomplete.filename())) return json_record;
        if (player_data.contains(name)) return [](const fs::path&) { return Found(); };
        if (name == data_entries::native) return [&](const fs::path&) { return native_folder(paths, package); };
        if (name == data_entries::launcher) return launcher_store;
        if (name == data_entries::trust) return trust_cache;
        if (name == data_entries::repository) return json_record;
        if (name == data_entries::repository_ca) return starting_with("-----BEGIN ");
        return {};
    });
    if (found) return found;
    // Only a folder with an entry of an earlier installation or of its
    // player is one; an empty one, or one with only the setup lock, is new.
    if (!zarnu_entry && first) return first;
    return std::nullopt;
}

}  // namespace zarnu
