/*
 * Follows each download through a JSON receipt held on disk and in the keeper's map, from prepared
 * to complete. The handler rebuilds the receipt from each event, then adopts an earlier one,
 * resumes, completes or creates; each path compares with the disk first, so an unexpected receipt
 * stops the download or is passed over. Creating may remove the groups of stopped or older
 * downloads. The map is the shared state: a nonce in it marks a group as this keeper's own, which
 * adopting and making room leave alone. After a failure, release_unresumable clears what the
 * keeper holds but cannot continue.
 */
#include "app/downloads/receipt_keeper.hpp"

#include <optional>
#include <set>

#include "app/data_folder/launcher_store_entries.hpp"
#include "app/downloads/continuing_downloads.hpp"
#include "app/downloads/download_receipts.hpp"
#include "app/downloads/receipt_scans.hpp"
#include "domain/error.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace store = store_entries;

namespace {

[[noreturn]] void uncertain(const std::string& message) { throw Error("launcher_download_uncertain", message); }

// The 41 extra characters are a dot, the 32-character nonce and ".partial". For the target "a.bin"
// the name must have 46 characters, and the nonce starts at index 6. The size test fixes the
// nonce's length, so a longer middle part between a matching prefix and suffix is refused.
std::string nonce_of(const std::string& target, std::string_view staging_name) {
    const bool exact = staging_name.size() == target.size() + 41 && staging_name.starts_with(target + ".") &&
                       staging_name.ends_with(".partial");
    if (!exact) uncertain("TUF download did not supply its exact owned staging name");
    return std::string(staging_name.substr(target.size() + 1, 32));
}

// A prepared receipt whose download nothing can continue.
bool unresumable(const std::filesystem::path& root, const nlohmann::json& group) {
    // A group of torn writes alone has a null receipt, and at("phase") on null would throw, so the
    // null test comes first. Such a group answers false here, as does a complete one.
    const auto& receipt = group.at("receipt");
    return !receipt.is_null() && receipt.at("phase") == "prepared" && !download_continues(root, group);
}

// When the receipt file of a group was last written; a group of torn writes
// alone has none and counts as older than any.
std::filesystem::file_time_type written(const std::filesystem::path& root, const std::string& nonce) {
    std::error_code unknown;
    // The error_code overload reports a missing file instead of throwing, so a group without a
    // receipt file can still be compared by age.
    const auto time = std::filesystem::last_write_time(
        store::in_folder(root, store::download_intents, nonce + ".json"), unknown);
    return unknown ? std::filesystem::file_time_type::min() : time;
}

// What a finished download left beside its receipt: the temporaries of
// checkpoint and receipt writes that a stop cut short. The download is
// published, so they serve nothing; the checkpoint itself is its download's
// to retire.
void clear_finished(const std::filesystem::path& root, const std::string& nonce) {
    // Both callers have just written or compared the complete receipt on disk, so the group found
    // here has a receipt to read the temporary's name from. The fresh scan also lists the
    // leftovers as they are now.
    const auto groups = target_download_receipts(root);
    const auto group = groups.find(nonce);
    if (group == groups.end()) return;
    const std::string marker = group->second.at("receipt").at("temporary").get<std::string>() + ".resume.json";
    // Being a set, it has a folder that loses several files flushed once, after the last removal.
    std::set<std::filesystem::path> folders;
    for (const auto& file : group->second.at("resume_files")) {
        const std::string name = file.at("name").get<std::string>();
        const auto path = store::in_folder(root, store::downloads, name);
        if (name != marker && remove_entry(path)) folders.insert(path.parent_path());
    }
    for (const auto& file : group->second.at("files")) {
        const std::string name = file.at("name").get<std::string>();
        const auto path = store::in_folder(root, store::download_intents, name);
        if (name != nonce + ".json" && remove_entry(path)) folders.insert(path.parent_path());
    }
    for (const auto& folder : folders) sync_directory(folder);
}

// An absent file gives nullopt, which is unequal to any string. In adopt and resume a missing
// receipt therefore counts as a changed one, while reclaim_download_group lets it pass.
std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    if (!entry_exists(path)) return std::nullopt;
    return read_file(path, download_receipt_limit);
}

// The callable for one target. It owns its target and reference but shares the keeper, so copies
// of it work on the same receipts map.
class Observer {
public:
    Observer(TargetDownloads* keeper, std::string target, nlohmann::json reference)
        : keeper_(keeper), target_(std::move(target)), reference_(std::move(reference)) {}

    void operator()(std::string_view phase, const nlohmann::json& authorization, std::string_view staging_name) const {
        const std::string nonce = nonce_of(target_, staging_name);
        // Missing hashes or length become null, which the validation below then judges. The event
        // "resumed" is stored as "prepared", because resume compares this record byte for byte
        // with the one written when the download began.
        const nlohmann::json receipt = {
            {"authorization", {{"hashes", authorization.value("hashes", nlohmann::json())},
                               {"length", authorization.value("length", nlohmann::json())}}},
            {"kind", download_kind},
            {"nonce", nonce},
            {"phase", phase == "resumed" ? std::string("prepared") : std::string(phase)},
            {"reference", reference_},
            {"schema_version", 1},
            {"target", target_},
            {"temporary", staging_name}};
        validate_target_download_receipt(receipt);
        const auto path = store::in_folder(keeper_->root, store::download_intents, nonce + ".json");
        const bool remembered = keeper_->receipts.contains(nonce);
        // A completion under a nonce this keeper does not hold is first matched with an earlier
        // group. If none fits, control falls through to create, which then writes a receipt that
        // is complete from the start.
        if (phase == "complete" && !remembered && adopt(receipt)) return;
        if (phase == "resumed") return resume(nonce, receipt, path, staging_name);
        if (remembered) return complete(nonce, phase, receipt, path);
        create(nonce, receipt, path);
    }

private:
    // Looks for an earlier receipt with the same target, authorization and reference whose partial
    // file is gone, and makes it this keeper's own under its old nonce. The nonce of the current
    // event is then not recorded at all.
    bool adopt(const nlohmann::json& receipt) const {
        for (const auto& [nonce, group] : target_download_receipts(keeper_->root)) {
            const auto& earlier = group.at("receipt");
            if (earlier.is_null() || keeper_->receipts.contains(nonce)) continue;
            if (earlier.at("target") != receipt.at("target") ||
                earlier.at("authorization") != receipt.at("authorization") ||
                earlier.at("reference") != receipt.at("reference"))
                continue;
            const auto partial =
                store::in_folder(keeper_->root, store::downloads, earlier.at("temporary").get<std::string>());
            // A partial file still in place belongs to a download that did not finish, so its
            // receipt cannot stand for the published target.
            if (entry_exists(partial)) continue;
            const auto path = store::in_folder(keeper_->root, store::download_intents, nonce + ".json");
            // The scan may have chosen its receipt from a temporary. If the receipt file says
            // "prepared" and a temporary says "complete", the scan reports complete, the bytes
            // differ here and the group is passed over.
            if (read_if_present(path) != earlier.dump()) continue;
            auto complete = earlier;
            complete["phase"] = "complete";
            if (complete != earlier) atomic_write(path, complete.dump());
            keeper_->receipts[nonce] = complete;
            clear_finished(keeper_->root, nonce);
            return true;
        }
        return false;
    }

    void resume(const std::string& nonce, const nlohmann::json& receipt, const std::filesystem::path& path,
                std::string_view staging_name) const {
        const auto groups = target_download_receipts(keeper_->root);
        const auto group = groups.find(nonce);
        // The nonce must be new to this keeper, and both the scan's choice and the bytes in the
        // receipt file must equal the rebuilt receipt. The end() test has to stand before the
        // iterator is used.
        bool intact = !keeper_->receipts.contains(nonce) && group != groups.end() &&
                      group->second.at("receipt") == receipt && read_if_present(path) == receipt.dump();
        // The checkpoint has to exist under its final name. A temporary of a checkpoint write,
        // which also appears in resume_files, is not enough to resume from.
        bool checkpointed = false;
        if (intact)
            for (const auto& file : group->second.at("resume_files"))
                checkpointed = checkpointed || file.at("name") == std::string(staging_name) + ".resume.json";
        if (!intact || !checkpointed) uncertain("Resume requires the unchanged prepared receipt and matching checkpoint");
        keeper_->receipts[nonce] = receipt;
    }

    void complete(const std::string& nonce, std::string_view phase, const nlohmann::json& receipt,
                  const std::filesystem::path& path) const {
        const auto& remembered = keeper_->receipts.at(nonce);
        // The one step allowed for a held receipt is from prepared to complete. A second
        // "prepared" or a second "complete" for the same nonce throws, as does a receipt file that
        // no longer matches the map.
        const bool owned = remembered.at("phase") == "prepared" && phase == "complete" &&
                           read_file(path, download_receipt_limit) == remembered.dump();
        if (!owned) uncertain("Download ownership changed before verification completed");
        // The disk goes first: if this write throws, the map still says "prepared", and
        // release_unresumable can still consider the group. Leftovers are cleared last, once the
        // receipt says complete.
        atomic_write(path, receipt.dump());
        keeper_->receipts[nonce] = receipt;
        clear_finished(keeper_->root, nonce);
    }

    void create(const std::string& nonce, const nlohmann::json& receipt, const std::filesystem::path& path) const {
        auto groups = target_download_receipts(keeper_->root);
        // Tested before anything is reclaimed, so a refused nonce leaves the other groups
        // untouched.
        if (groups.contains(nonce)) uncertain("New download nonce already belongs to retained metadata");
        // Groups of this same target that cannot continue go first. That may already bring the
        // count below the cap, and make_room then returns without taking anything else.
        reclaim_stopped(groups);
        make_room(groups, receipt);
        // With 31 groups left the new one becomes the 32nd. With 32 left, which happens when the
        // keeper holds them all, the download is refused.
        require(groups.size() < retained_download_groups, "launcher_storage_full",
                "Retained download receipts reached their capacity", {"self cleanup"});
        atomic_create(path, receipt.dump());
        keeper_->receipts[nonce] = receipt;
    }

    // An earlier run of this target that was stopped before its first
    // checkpoint, or whose partial file is gone, left a receipt and perhaps
    // a file or a checkpoint; no run can continue them, so this one takes
    // their place. Nothing of theirs was ever trusted: its bytes are fetched
    // again.
    void reclaim_stopped(std::map<std::string, nlohmann::json>& groups) const {
        for (auto group = groups.begin(); group != groups.end();) {
            const auto& receipt = group->second.at("receipt");
            // The order of the tests matters: unresumable is false for a null receipt, so the
            // target is read from a real receipt. Held groups are skipped even when nothing could
            // continue them.
            if (keeper_->receipts.contains(group->first) || !unresumable(keeper_->root, group->second) ||
                receipt.at("target") != target_) {
                ++group;
                continue;
            }
            reclaim_download_group(keeper_->root, group->first, group->second);
            // The map shrinks along with the disk, so the count that make_room and the capacity
            // test see stays true.
            group = groups.erase(group);
        }
    }

    // Interrupted downloads are a cache, and a full cache makes room rather
    // than refuse every later download: first groups that nothing can
    // continue, or that the repository now signs otherwise, then the oldest
    // one. Only this keeper's own groups are never taken.
    void make_room(std::map<std::string, nlohmann::json>& groups, const nlohmann::json& asked) const {
        if (groups.size() < retained_download_groups) return;
        // Removes the files first and the map entry second. If the removal throws, the new receipt
        // is not created.
        const auto release = [&](auto group) {
            reclaim_download_group(keeper_->root, group->first, group->second);
            return groups.erase(group);
        };
        // This pass takes every group that qualifies, not just enough to get below the cap.
        for (auto group = groups.begin(); group != groups.end();) {
            const auto& receipt = group->second.at("receipt");
            // The target matches but the hashes or length differ, so the partial file was fetched
            // for other contents than those now asked for.
            const bool other_authorization = !receipt.is_null() && receipt.at("target") == asked.at("target") &&
                                             receipt.at("authorization") != asked.at("authorization");
            const bool held = keeper_->receipts.contains(group->first);
            group = !held && (other_authorization || !download_continues(keeper_->root, group->second))
                        ? release(group)
                        : std::next(group);
        }
        // Takes one group per round until at most 31 remain; starting from 32, one round is
        // enough.
        while (groups.size() >= retained_download_groups) {
            auto oldest = groups.end();
            for (auto group = groups.begin(); group != groups.end(); ++group) {
                if (keeper_->receipts.contains(group->first)) continue;
                // The strict comparison keeps the first of equally old groups, in nonce order. A
                // group without a receipt file has the minimum time and goes before dated ones.
                if (oldest == groups.end() ||
                    written(keeper_->root, group->first) < written(keeper_->root, oldest->first))
                    oldest = group;
            }
            // Every group left is the keeper's own. Returning without room leaves the refusal to
            // the capacity test in create.
            if (oldest == groups.end()) return;
            release(oldest);
        }
    }

    TargetDownloads* keeper_;
    std::string target_;
    nlohmann::json reference_;
};

}  // namespace

void reclaim_download_group(const std::filesystem::path& root, const std::string& nonce,
                            const nlohmann::json& group) {
    const auto intents = safe_join(root, store::download_intents, true);
    const auto& receipt = group.at("receipt");
    if (!receipt.is_null()) {
        // The receipt on disk must still be this download's, in either phase.
        if (const auto bytes = read_if_present(intents / (nonce + ".json"))) {
            // The given receipt may come from a temporary that is one phase ahead of the file, so
            // both forms are accepted. Any other difference throws while all files are still in
            // place.
            auto prepared = receipt;
            prepared["phase"] = "prepared";
            auto complete = receipt;
            complete["phase"] = "complete";
            if (*bytes != prepared.dump() && *bytes != complete.dump())
                uncertain("Download ownership changed before its release");
        }
        std::set<std::filesystem::path> folders;
        const auto remove = [&](const std::string& relative) {
            const auto path = store::in_folder(root, store::downloads, relative);
            if (remove_entry(path)) folders.insert(path.parent_path());
        };
        for (const auto& file : group.at("resume_files")) remove(file.at("name").get<std::string>());
        remove(receipt.at("temporary").get<std::string>());
        // These flushes must come before the receipt is removed. Otherwise a stop could keep the
        // receipt's removal but lose that of the partial file, which no receipt would then name.
        for (const auto& folder : folders) sync_directory(folder);
    }
    // The receipt's own temporaries, then the receipt: while it stays, it
    // names whatever a stop left of its download.
    bool removed = false;
    for (const auto& file : group.at("files")) {
        const std::string name = file.at("name").get<std::string>();
        // The removal stands left of the ||, so it runs for each temporary even after an earlier
        // one has set the flag.
        if (name != nonce + ".json")
            removed = remove_entry(store::in_folder(root, store::download_intents, name)) || removed;
    }
    if (removed) sync_directory(intents);
    remove_durably(intents / (nonce + ".json"));
}

void TargetDownloads::release_unresumable() noexcept {
    for (auto held = receipts.begin(); held != receipts.end();) {
        try {
            // Scanned again for each held receipt, because a reclaim in an earlier round changes
            // what is on disk.
            const auto groups = target_download_receipts(root);
            const auto group = groups.find(held->first);
            // The group on disk must still equal the receipt in the map. A receipt that differs is
            // left alone and stays held.
            if (held->second.at("phase") == "prepared" && group != groups.end() &&
                group->second.at("receipt") == held->second && unresumable(root, group->second)) {
                reclaim_download_group(root, held->first, group->second);
                // Reached after the reclaim succeeds. If it throws, the entry stays in the map and
                // the loop moves on to the next one.
                held = receipts.erase(held);
                continue;
            }
        } catch (const std::exception&) {
            // The failure being reported matters more; what stays is accounted for.
        }
        ++held;
    }
}

// A null reference is kept as JSON null and written to the receipt as such, so adopt matches it
// with receipts whose reference is null too.
DownloadEventHandler TargetDownloads::observer(std::string target, nlohmann::json reference) {
    return Observer(this, std::move(target), std::move(reference));
}

}  // namespace zarnu
