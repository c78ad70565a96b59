/*
 * Keeps a JSON receipt on disk for a download and lets the download resume or finish only while
 * that receipt agrees with the event and with memory. For an event, the handler takes the nonce
 * out of the staging name, builds and validates a receipt, then creates, resumes, completes or
 * adopts one, depending on the phase and on whether the nonce is in the receipts map. That map
 * belongs to the TargetDownloads object, is shared by its handlers and marks the downloads it has
 * taken on.
 */
#include "app/target_downloads.hpp"

#include <optional>

#include "app/download_receipts.hpp"
#include "app/receipt_scans.hpp"
#include "domain/error.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace zarnu {
namespace {

[[noreturn]] void uncertain(const std::string& message) { throw Error("launcher_download_uncertain", message); }

std::string nonce_of(const std::string& target, std::string_view staging_name) {
    // The 41 is one dot, 32 nonce characters and the 8 of ".partial". For a 7-character target the
    // name has 48 characters and the nonce starts at index 8.
    const bool exact = staging_name.size() == target.size() + 41 && staging_name.starts_with(target + ".") &&
                       staging_name.ends_with(".partial");
    if (!exact) uncertain("TUF download did not supply its exact owned staging name");
    return std::string(staging_name.substr(target.size() + 1, 32));
}

std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    // symlink_status makes a dangling link count as present, so it goes on to the read instead of
    // passing for a missing receipt.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path))) return std::nullopt;
    return read_file(path, download_receipt_limit);
}

class Observer {
public:
    Observer(TargetDownloads* keeper, std::string target, nlohmann::json reference)
        : keeper_(keeper), target_(std::move(target)), reference_(std::move(reference)) {}

    void operator()(std::string_view phase, const nlohmann::json& authorization, std::string_view staging_name) const {
        const std::string nonce = nonce_of(target_, staging_name);
        // A resumed download is stored as "prepared", so its receipt can equal the one written at
        // the start. JSON objects keep their keys sorted, so equal receipts also dump to equal
        // text, which the comparisons with the file rely on.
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
        // When nothing can be adopted, a "complete" event with an unknown nonce falls through to
        // create and is stored as complete straight away.
        if (phase == "complete" && !remembered && adopt(receipt)) return;
        if (phase == "resumed") return resume(nonce, receipt, path, staging_name);
        if (remembered) return complete(nonce, phase, receipt, path);
        create(nonce, receipt, path);
    }

private:
    // Looks for a receipt left by another run for the same target, authorization and reference,
    // and takes it over under its own nonce; the current event's nonce then gets no file.
    bool adopt(const nlohmann::json& receipt) const {
        for (const auto& [nonce, group] : target_download_receipts(keeper_->root)) {
            const auto& earlier = group.at("receipt");
            if (earlier.is_null() || keeper_->receipts.contains(nonce)) continue;
            if (earlier.at("target") != receipt.at("target") ||
                earlier.at("authorization") != receipt.at("authorization") ||
                earlier.at("reference") != receipt.at("reference"))
                continue;
            const auto partial = safe_join(keeper_->root, "downloads/" + earlier.at("temporary").get<std::string>(), true);
            // A partial file still in place means the earlier download cannot be taken as
            // finished.
            if (std::filesystem::exists(std::filesystem::symlink_status(partial))) continue;
            const auto path = safe_join(keeper_->root, "download-intents/" + nonce + ".json", true);
            // A missing file compares unequal as well, so a receipt that vanished or changed since
            // the scan is skipped.
            if (read_if_present(path) != earlier.dump()) continue;
            auto complete = earlier;
            complete["phase"] = "complete";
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
        // The test for a found group must come before its use. The receipt is compared both as
        // scanned and as text read afresh; nothing is written, since the file already says
        // "prepared".
        bool intact = !keeper_->receipts.contains(nonce) && group != groups.end() &&
                      group->second.at("receipt") == receipt && read_if_present(path) == receipt.dump();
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
        // A second "complete" for the same nonce is refused, because the remembered phase is no
        // longer "prepared".
        const bool owned = remembered.at("phase") == "prepared" && phase == "complete" &&
                           read_file(path, download_receipt_limit) == remembered.dump();
        if (!owned) uncertain("Download ownership changed before verification completed");
        // The file goes first: if the write throws, memory still holds the prepared receipt.
        atomic_write(path, receipt.dump());
        keeper_->receipts[nonce] = receipt;
    }

    void create(const std::string& nonce, const nlohmann::json& receipt, const std::filesystem::path& path) const {
        const auto groups = target_download_receipts(keeper_->root);
        if (groups.contains(nonce)) uncertain("New download nonce already belongs to retained metadata");
        // Checked before the new receipt exists, so the last one admitted brings the number of
        // groups exactly to the limit.
        require(groups.size() < retained_download_groups, "launcher_storage_full",
                "Retained download receipts reached their capacity", {"self cleanup"});
        atomic_create(path, receipt.dump());
        keeper_->receipts[nonce] = receipt;
    }

    TargetDownloads* keeper_;
    std::string target_;
    nlohmann::json reference_;
};

}  // namespace

DownloadEventHandler TargetDownloads::observer(std::string target, nlohmann::json reference) {
    // The handler keeps a plain pointer to this object, which must therefore outlive it and stay
    // at the same address.
    return Observer(this, std::move(target), std::move(reference));
}

}  // namespace zarnu
