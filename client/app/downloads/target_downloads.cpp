/*
 * Gives each download a JSON receipt on disk and in the keeper's map, and refuses to go on when
 * the two disagree. Each event is turned into a receipt, validated, and then used to adopt,
 * resume, complete or create. Only prepared receipts with no other files in their group are
 * removed, either when a new run of the same target starts or after a failure. When the receipts
 * still reach the cap, a new download is refused.
 */
#include "app/downloads/target_downloads.hpp"

#include <optional>

#include "app/downloads/download_receipts.hpp"
#include "app/downloads/receipt_scans.hpp"
#include "domain/error.hpp"
#include "platform/entry_presence.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/tree.hpp"

namespace zarnu {
namespace {

[[noreturn]] void uncertain(const std::string& message) { throw Error("launcher_download_uncertain", message); }

// Accepts the target followed by a dot, 32 characters and ".partial", which makes 41 more
// characters than the target. "lib.zip" thus needs 48, with the nonce at indexes 8 to 39.
std::string nonce_of(const std::string& target, std::string_view staging_name) {
    const bool exact = staging_name.size() == target.size() + 41 && staging_name.starts_with(target + ".") &&
                       staging_name.ends_with(".partial");
    if (!exact) uncertain("TUF download did not supply its exact owned staging name");
    return std::string(staging_name.substr(target.size() + 1, 32));
}

// A receipt whose group is the receipt file alone and no checkpoint: nothing
// can resume its download, so nothing else needs it.
bool lone_prepared(const nlohmann::json& group) {
    const auto& receipt = group.at("receipt");
    // One receipt file and no checkpoint. A leftover temporary raises the count to 2 and keeps the
    // group from being released, because release removes just the partial file and the receipt.
    return !receipt.is_null() && receipt.at("phase") == "prepared" && group.at("files").size() == 1 &&
           group.at("resume_files").empty();
}

// Removes the partial file a lone prepared receipt names, then the receipt,
// each removal made durable before the next: a stop in between leaves a
// receipt naming no file, which every later scan accepts.
void release(const std::filesystem::path& root, const std::string& nonce, const nlohmann::json& receipt) {
    const auto intent = safe_join(root, "download-intents/" + nonce + ".json", true);
    const auto partial = safe_join(root, "downloads/" + receipt.at("temporary").get<std::string>(), true);
    // Both paths are resolved and the bytes compared before the first removal, so a mismatch
    // leaves everything in place.
    if (read_file(intent, download_receipt_limit) != receipt.dump())
        uncertain("Download ownership changed before its release");
    remove_durably(partial);
    remove_durably(intent);
}

// Lets callers treat an absent receipt as one that differs, since nullopt equals no string.
std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    if (!entry_exists(path)) return std::nullopt;
    return read_file(path, download_receipt_limit);
}

// Serves one target and works on the keeper's map through a pointer, so all handlers of a keeper
// see each other's receipts.
class Observer {
public:
    Observer(TargetDownloads* keeper, std::string target, nlohmann::json reference)
        : keeper_(keeper), target_(std::move(target)), reference_(std::move(reference)) {}

    void operator()(std::string_view phase, const nlohmann::json& authorization, std::string_view staging_name) const {
        const std::string nonce = nonce_of(target_, staging_name);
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
        const auto path = safe_join(keeper_->root, "download-intents/" + nonce + ".json", true);
        const bool remembered = keeper_->receipts.contains(nonce);
        // Adopting comes before the other branches: a completion whose nonce is unknown may belong
        // to an earlier receipt. When none matches, create records it as complete at once.
        if (phase == "complete" && !remembered && adopt(receipt)) return;
        if (phase == "resumed") return resume(nonce, receipt, path, staging_name);
        if (remembered) return complete(nonce, phase, receipt, path);
        create(nonce, receipt, path);
    }

private:
    bool adopt(const nlohmann::json& receipt) const {
        for (const auto& [nonce, group] : target_download_receipts(keeper_->root)) {
            const auto& earlier = group.at("receipt");
            // Torn writes alone name no target to compare, and receipts already held belong to a
            // download of this keeper.
            if (earlier.is_null() || keeper_->receipts.contains(nonce)) continue;
            if (earlier.at("target") != receipt.at("target") ||
                earlier.at("authorization") != receipt.at("authorization") ||
                earlier.at("reference") != receipt.at("reference"))
                continue;
            const auto partial = safe_join(keeper_->root, "downloads/" + earlier.at("temporary").get<std::string>(), true);
            // An existing partial file shows that the earlier download did not finish, so its
            // receipt must not be marked complete.
            if (entry_exists(partial)) continue;
            const auto path = safe_join(keeper_->root, "download-intents/" + nonce + ".json", true);
            if (read_if_present(path) != earlier.dump()) continue;
            auto complete = earlier;
            complete["phase"] = "complete";
            // A receipt that is already complete is not written again, just taken into the map.
            if (complete != earlier) atomic_write(path, complete.dump());
            keeper_->receipts[nonce] = complete;
            return true;
        }
        return false;
    }

    void resume(const std::string& nonce, const nlohmann::json& receipt, const std::filesystem::path& path,
                std::string_view staging_name) const {
        const auto groups = target_download_receipts(keeper_->root);
        const auto group = groups.find(nonce);
        // All four tests must hold, and the iterator is used only after the end() test. Nothing is
        // written on resuming: the receipt already on disk enters the map as it is.
        bool intact = !keeper_->receipts.contains(nonce) && group != groups.end() &&
                      group->second.at("receipt") == receipt && read_if_present(path) == receipt.dump();
        bool checkpointed = false;
        if (intact)
            for (const auto& file : group->second.at("resume_files"))
                checkpointed = checkpointed || file.at("name") == std::string(staging_name) + ".resume.json";
        // A checkpoint temporary does not count; the name must be the staging name plus
        // ".resume.json" exactly.
        if (!intact || !checkpointed) uncertain("Resume requires the unchanged prepared receipt and matching checkpoint");
        keeper_->receipts[nonce] = receipt;
    }

    void complete(const std::string& nonce, std::string_view phase, const nlohmann::json& receipt,
                  const std::filesystem::path& path) const {
        const auto& remembered = keeper_->receipts.at(nonce);
        // Refuses a repeated "prepared" or "complete" for a held nonce, as well as a receipt file
        // whose bytes have changed.
        const bool owned = remembered.at("phase") == "prepared" && phase == "complete" &&
                           read_file(path, download_receipt_limit) == remembered.dump();
        if (!owned) uncertain("Download ownership changed before verification completed");
        // Written to disk before the map changes, so a failed write leaves the receipt held as
        // prepared.
        atomic_write(path, receipt.dump());
        keeper_->receipts[nonce] = receipt;
    }

    void create(const std::string& nonce, const nlohmann::json& receipt, const std::filesystem::path& path) const {
        auto groups = target_download_receipts(keeper_->root);
        // Comes before the reclaim, so a clash of nonces removes nothing.
        if (groups.contains(nonce)) uncertain("New download nonce already belongs to retained metadata");
        reclaim_stopped(groups);
        // Counted after the reclaim. With 31 groups left the download gets the last place; with 32
        // it is refused and no receipt is written.
        require(groups.size() < retained_download_groups, "launcher_storage_full",
                "Retained download receipts reached their capacity", {"self cleanup"});
        atomic_create(path, receipt.dump());
        keeper_->receipts[nonce] = receipt;
    }

    // An earlier run of this target that was stopped before its first
    // checkpoint left a receipt and perhaps the file it reserved; no run can
    // continue them, so this one takes their place. Nothing of theirs was
    // ever trusted: its bytes are fetched again.
    void reclaim_stopped(std::map<std::string, nlohmann::json>& groups) const {
        for (auto group = groups.begin(); group != groups.end();) {
            const auto& receipt = group->second.at("receipt");
            // lone_prepared is false for a null receipt and is tested before the target is read,
            // since at() on null would throw.
            if (keeper_->receipts.contains(group->first) || !lone_prepared(group->second) ||
                receipt.at("target") != target_) {
                ++group;
                continue;
            }
            release(keeper_->root, group->first, receipt);
            // Keeps the map in step with the disk for the capacity test in create. The iterator
            // continues from the entry after the erased one.
            group = groups.erase(group);
        }
    }

    TargetDownloads* keeper_;
    std::string target_;
    nlohmann::json reference_;
};

}  // namespace

void TargetDownloads::release_unresumable() noexcept {
    for (auto held = receipts.begin(); held != receipts.end();) {
        try {
            // A fresh scan for each receipt, as an earlier round may have removed files.
            const auto groups = target_download_receipts(root);
            const auto group = groups.find(held->first);
            // Releases a receipt when the disk still agrees with the map and no checkpoint or
            // temporary remains beside it. A download with a checkpoint keeps its receipt and can
            // be resumed.
            if (held->second.at("phase") == "prepared" && group != groups.end() &&
                group->second.at("receipt") == held->second && lone_prepared(group->second)) {
                release(root, held->first, held->second);
                // The entry goes once the files are gone. If the release throws, it stays held and
                // the loop steps past it.
                held = receipts.erase(held);
                continue;
            }
        } catch (const std::exception&) {
            // The failure being reported matters more; what stays is accounted for.
        }
        ++held;
    }
}

// The handler holds a pointer to this object, so the keeper must neither be destroyed nor moved
// while the handler is in use.
DownloadEventHandler TargetDownloads::observer(std::string target, nlohmann::json reference) {
    return Observer(this, std::move(target), std::move(reference));
}

}  // namespace zarnu
