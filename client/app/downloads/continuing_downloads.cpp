/*
 * Finds the interrupted downloads of a store whose bytes a later run can still take up. Receipt
 * files are read and grouped by nonce, each group is parsed and paired with its resume files, and
 * download_continues decides whether it stays. A last pass drops groups whose target is a file
 * that a continuing group owns. A group that fails to parse is left out while the others go on.
 */
#include "app/downloads/continuing_downloads.hpp"

#include <set>

#include "app/data_folder/launcher_store_entries.hpp"
#include "app/downloads/download_receipts.hpp"
#include "app/downloads/receipt_scans.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
namespace store = store_entries;

namespace {

constexpr std::size_t nonce_length = 32;

// The receipt files of every nonce, read; a nonce with a file that cannot be
// read as one (a folder, a link, too large) is left out whole.
std::map<std::string, ReceiptFiles> receipt_files(const fs::path& root) {
    std::map<std::string, ReceiptFiles> by_nonce;
    std::set<std::string> unreadable;
    for (const fs::directory_entry& entry : fs::directory_iterator(safe_join(root, store::download_intents, true))) {
        const std::string name = path_utf8(entry.path().filename());
        // A name shorter than 32 characters gives a short nonce here, which
        // target_download_file_name refuses on the next line.
        const std::string nonce = name.substr(0, nonce_length);
        if (!target_download_file_name(name, nonce)) continue;
        try {
            by_nonce[nonce][name] =
                read_file(store::in_folder(root, store::download_intents, name), download_receipt_limit);
        } catch (const std::exception&) {
            unreadable.insert(nonce);
        }
    }
    // Erased only after the loop, since directory order is unspecified: a readable file of the
    // same nonce may follow the unreadable one and would put the nonce back.
    for (const std::string& nonce : unreadable) by_nonce.erase(nonce);
    return by_nonce;
}

}  // namespace

bool download_continues(const fs::path& root, const nlohmann::json& group) {
    const auto& receipt = group.at("receipt");
    if (receipt.is_null() || receipt.at("phase") != "prepared") return false;
    const std::string temporary = receipt.at("temporary").get<std::string>();
    if (!entry_exists(store::in_folder(root, store::downloads, temporary))) return false;
    for (const auto& file : group.at("resume_files"))
        if (file.at("name") == temporary + ".resume.json") return true;
    return false;
}

std::map<std::string, nlohmann::json> continuing_downloads(const fs::path& root) {
    std::map<std::string, nlohmann::json> groups;
    std::set<std::string> owned;
    for (const auto& [nonce, files] : receipt_files(root)) {
        nlohmann::json group;
        try {
            group = parse_target_download_receipt_group(nonce, files);
            group["resume_files"] = target_download_resume_files(root, group.at("receipt"));
            if (!download_continues(root, group)) continue;
        } catch (const std::exception&) {
            continue;
        }
        const std::string temporary = group.at("receipt").at("temporary").get<std::string>();
        owned.insert(temporary);
        for (const auto& file : group.at("resume_files")) owned.insert(file.at("name").get<std::string>());
        groups.emplace(nonce, std::move(group));
    }
    // This needs a second pass because the owner may sort after the group that targets its file.
    // If one group downloads "a.zip" through "a.zip.N.partial", another whose target is
    // "a.zip.N.partial" is removed here.
    std::erase_if(groups, [&](const auto& item) {
        return owned.contains(item.second.at("receipt").at("target").template get<std::string>());
    });
    return groups;
}

}  // namespace zarnu
