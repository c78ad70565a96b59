/*
 * Turns the receipt files and checkpoint files of a store into one JSON group per nonce. The scan
 * of the receipts folder sorts files by nonce, has each set judged as a group, and then adds the
 * checkpoints that the group's receipt owns. The two parse functions work on bytes already read,
 * while the others do the reading. An unknown name or unexplained content throws, so one odd file
 * fails the whole scan instead of being left out. Text cut short by a stop is accepted under a
 * temporary's name when it fits the start of a known write.
 */
#include "app/downloads/receipt_scans.hpp"

#include <optional>
#include <set>
#include <vector>

#include "app/data_folder/launcher_store_entries.hpp"
#include "app/downloads/download_receipts.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/allocated_file.hpp"
#include "tuf/target_download.hpp"
#include "tuf/target_resume.hpp"

namespace zarnu {

namespace store = store_entries;

namespace {

// Counts the entries of the receipts folder across all groups; the 65th makes the scan throw.
constexpr std::uint64_t store_scan_entries = 64;
constexpr std::size_t group_file_limit = 64;
// Counts everything in the folder, including published files and other downloads, so it is wider
// than the 64 checkpoint files that one receipt may have.
constexpr std::uint64_t checkpoint_folder_entries = 96;
constexpr std::size_t checkpoint_file_limit = 64;

[[noreturn]] void uncertain(const std::string& message) { throw Error("launcher_download_uncertain", message); }

bool is_nonce(const std::string& text) { return is_lower_hex(text, 32); }

nlohmann::json file_entry(const std::string& name, const std::string& bytes) {
    return {{"length", bytes.size()}, {"name", name}, {"sha256", digest(bytes, "sha256")}};
}

// The parsed record, or none when the JSON library found the text invalid.
std::optional<nlohmann::json> parse_or_torn(const std::string& bytes) {
    try {
        return parse_json(bytes, download_receipt_limit);
    } catch (const Error& error) {
        // Invalid syntax is the one failure that a write cut short can explain. Other errors pass
        // through to the caller.
        if (error.code != "invalid_json") throw;
        return std::nullopt;
    }
}

// Works on a copy. Two receipts that are equal without their phase describe the same download at
// different moments.
nlohmann::json without_phase(nlohmann::json receipt) {
    receipt.erase("phase");
    return receipt;
}

nlohmann::json in_phase(nlohmann::json receipt, const char* phase) {
    receipt["phase"] = phase;
    return receipt;
}

// These two fields change as bytes arrive. What remains, such as the identity of the partial file,
// must be equal in all checkpoints of one download.
nlohmann::json without_progress(nlohmann::json checkpoint) {
    checkpoint.erase("received");
    checkpoint.erase("prefix_sha256");
    return checkpoint;
}

// Temporaries are named relative to the downloads folder: "mods/a.bin" has its temporary in
// "mods", while "a.bin" gives an empty parent, meaning the downloads folder itself.
std::filesystem::path checkpoint_parent(const std::string& temporary) {
    return path_from_utf8(temporary).parent_path();
}

// Compares the partial file on disk with the identity that each readable checkpoint recorded. It
// expects bytes that parse_target_download_resume_files has already accepted, since it reads
// "identity" without checking the record.
void check_partial_identity(const std::filesystem::path& root, const nlohmann::json& receipt,
                            const ReceiptFiles& kept) {
    const auto partial = store::in_folder(root, store::downloads, receipt.at("temporary").get<std::string>());
    for (const auto& [name, bytes] : kept) {
        const auto checkpoint = parse_or_torn(bytes);
        if (!checkpoint) continue;
        // Without a partial file there is nothing to compare. The group stays acceptable, so that
        // it can still be reclaimed.
        if (!entry_exists(partial)) continue;
        const auto& identity = checkpoint->at("identity");
        try {
            AllocatedFile::verify_identity({partial, receipt.at("authorization").at("length").get<std::uint64_t>(),
                                            identity.at(0).get<std::uint64_t>(), identity.at(1).get<std::uint64_t>(),
                                            false});
        } catch (const Error& error) {
            if (error.code != "allocation_changed") throw;
            throw Error("allocation_changed", "Owned partial file identity or bounds changed");
        }
    }
}

}  // namespace

nlohmann::json parse_target_download_receipt_group(const std::string& nonce, const ReceiptFiles& files) {
    if (!is_nonce(nonce) || files.empty() || files.size() > group_file_limit)
        uncertain("Invalid frozen download receipt group");
    auto entries = nlohmann::json::array();
    std::optional<nlohmann::json> chosen;
    nlohmann::json chosen_sha256 = nullptr;
    // Points into the caller's map, which outlives this call. Torn texts are collected because the
    // receipt they must match may come later in name order.
    std::vector<const std::string*> torn;
    for (const auto& [name, bytes] : files) {
        if (!target_download_file_name(name, nonce) || bytes.size() > download_receipt_limit)
            uncertain("Unknown download receipt write was preserved");
        entries.push_back(file_entry(name, bytes));
        const auto parsed = parse_or_torn(bytes);
        if (!parsed) {
            // The receipt's final name is filled by atomic writes, so invalid text there is not
            // explained by a stop and throws. Only temporaries may be torn.
            const bool torn_write = name != nonce + ".json" && torn_writes::cut_short(bytes) &&
                                    torn_writes::initial_write_prefix(bytes);
            if (!torn_write) uncertain("Unrecognized receipt-write bytes were preserved");
            torn.push_back(&bytes);
            continue;
        }
        validate_target_download_receipt(*parsed);
        if (parsed->at("nonce") != nonce) uncertain("Download receipt filename differs from its ownership identity");
        if (chosen && without_phase(*chosen) != without_phase(*parsed))
            uncertain("Atomic receipt writes disagree about their owned download");
        // Complete wins over prepared whatever the order of the names. A prepared receipt file
        // beside a complete temporary thus gives a complete group.
        if (!chosen || (chosen->at("phase") == "prepared" && parsed->at("phase") == "complete")) {
            chosen = *parsed;
            chosen_sha256 = digest(bytes, "sha256");
        }
    }
    // A torn text must be the start of the receipt in one of its two phases. Both are tried
    // because the cut may fall after the phase value. With no readable receipt, the prefix test in
    // the loop is all there is to go by.
    if (chosen) {
        const std::string prepared = in_phase(*chosen, "prepared").dump();
        const std::string complete = in_phase(*chosen, "complete").dump();
        for (const auto* bytes : torn)
            if (!prepared.starts_with(*bytes) && !complete.starts_with(*bytes))
                uncertain("Torn receipt write does not match its known download");
    }
    // "partial" means that a receipt was found, even a complete one, and "metadata" that there
    // were torn writes alone. The caller fills in resume_files.
    return {{"files", entries},
            {"nonce", nonce},
            {"phase", chosen ? "partial" : "metadata"},
            {"receipt", chosen ? *chosen : nlohmann::json(nullptr)},
            {"receipt_sha256", chosen_sha256},
            {"resume_files", nlohmann::json::array()}};
}

nlohmann::json parse_target_download_resume_files(const nlohmann::json& receipt, const ReceiptFiles& files) {
    if (receipt.is_null()) {
        if (!files.empty()) uncertain("Unowned resume evidence was preserved");
        return nlohmann::json::array();
    }
    validate_target_download_receipt(receipt);
    const auto& temporary = receipt.at("temporary").get_ref<const std::string&>();
    const std::string marker = temporary + ".resume.json";
    // Binds checkpoints to both target and reference, so one made for the same target under
    // another reference is refused.
    const std::string scope_sha256 =
        digest(target_download_resume_scope(receipt.at("target").get<std::string>(), receipt.at("reference")), "sha256");
    require(files.size() <= checkpoint_file_limit, "size_limit", "Frozen resume evidence exceeds its bound");
    auto entries = nlohmann::json::array();
    std::optional<nlohmann::json> first;
    for (const auto& [name, bytes] : files) {
        if (!target_download_resume_file_name(name, temporary) || bytes.size() > resume_marker_limit)
            uncertain("Unknown resume metadata name or bound was preserved");
        const auto parsed = parse_or_torn(bytes);
        if (!parsed) {
            const auto prefix = torn_writes::checkpoint_write_prefix(bytes, receipt, scope_sha256);
            // The marker itself must be whole; just its temporaries may be cut short.
            if (name == marker || !torn_writes::cut_short(bytes) || prefix == torn_writes::CheckpointPrefix::foreign_head)
                uncertain("Unknown resume-write bytes were preserved");
            if (prefix != torn_writes::CheckpointPrefix::matches)
                uncertain("Torn resume write shows a different or future contract");
            entries.push_back(file_entry(name, bytes));
            continue;
        }
        try {
            validate_target_resume_state(*parsed, temporary);
        } catch (const Error&) {
            // Whatever the validation found wrong, callers see the single code
            // launcher_download_uncertain.
            uncertain("Unknown resume metadata was preserved");
        }
        if (parsed->at("target") != receipt.at("target") || parsed->at("authorization") != receipt.at("authorization") ||
            parsed->at("scope_sha256") != scope_sha256)
            uncertain("Resume metadata differs from its owning receipt");
        // The first readable checkpoint sets the standard for those after it; torn ones are left
        // out of the comparison.
        if (!first) first = without_progress(*parsed);
        if (without_progress(*parsed) != *first) uncertain("Resume checkpoints disagree about native file ownership");
        entries.push_back(file_entry(name, bytes));
    }
    return entries;
}

nlohmann::json target_download_resume_files(const std::filesystem::path& root, const nlohmann::json& receipt) {
    if (receipt.is_null()) return nlohmann::json::array();
    const auto& temporary = receipt.at("temporary").get_ref<const std::string&>();
    const std::string marker = temporary + ".resume.json";
    const auto parent = checkpoint_parent(temporary);
    const auto folder = parent.empty() ? safe_join(root, store::downloads, true)
                                       : store::in_folder(root, store::downloads, path_utf8(parent));
    // A missing folder means that no checkpoint was written there, which is no error.
    if (!entry_exists(folder)) return nlohmann::json::array();
    require(std::filesystem::is_directory(folder), "unsafe_path", "Download resume parent is not an ordinary directory");
    ReceiptFiles kept;
    std::uint64_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        require(++entries <= checkpoint_folder_entries, "size_limit", "Target resume metadata scan exceeds its bound");
        const std::string rel = path_utf8(parent / entry.path().filename());
        // Other files in the folder are passed over, but a name that starts with the marker and a
        // dot claims to belong to this download and must be a known form.
        if (rel != marker && !rel.starts_with(marker + ".")) continue;
        if (!target_download_resume_file_name(rel, temporary)) uncertain("Unknown resume metadata names were preserved");
        kept[rel] = read_file(store::in_folder(root, store::downloads, rel), resume_marker_limit);
    }
    auto result = parse_target_download_resume_files(receipt, kept);
    // Runs after the parse, which has by then refused any readable record that is not a valid
    // checkpoint of this receipt.
    check_partial_identity(root, receipt, kept);
    return result;
}

std::map<std::string, nlohmann::json> target_download_receipts(const std::filesystem::path& root) {
    std::map<std::string, ReceiptFiles> by_nonce;
    std::uint64_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root / store::download_intents)) {
        require(++entries <= store_scan_entries, "size_limit", "Target download receipt count exceeds its scan bound");
        const std::string name = path_utf8(entry.path().filename());
        // The first 32 characters group a receipt file with its temporaries. The name test and the
        // group parse both check this nonce before it is used further.
        const std::string nonce = name.substr(0, 32);
        if (!target_download_file_name(name, nonce))
            uncertain("Unknown download receipt names preserve the target store");
        by_nonce[nonce][name] =
            read_file(store::in_folder(root, store::download_intents, name), download_receipt_limit);
    }
    std::map<std::string, nlohmann::json> groups;
    std::set<std::string> owned;
    for (const auto& [nonce, files] : by_nonce) {
        auto group = parse_target_download_receipt_group(nonce, files);
        group["resume_files"] = target_download_resume_files(root, group.at("receipt"));
        if (!group.at("receipt").is_null()) {
            const auto temporary = group.at("receipt").at("temporary").get<std::string>();
            owned.insert(temporary);
            // Added even when no checkpoint exists yet, so the name is reserved for the download
            // from the start.
            owned.insert(temporary + ".resume.json");
            for (const auto& file : group.at("resume_files")) owned.insert(file.at("name").get<std::string>());
        }
        groups.emplace(nonce, std::move(group));
    }
    // Needs a second pass, because a group later in nonce order may own the name that an earlier
    // one targets. Publishing such a target would overwrite another download's partial file or
    // checkpoint.
    for (const auto& [nonce, group] : groups)
        if (!group.at("receipt").is_null() && owned.contains(group.at("receipt").at("target").get<std::string>()))
            uncertain("Download target and partial ownership overlap; preserve them");
    return groups;
}

}  // namespace zarnu
