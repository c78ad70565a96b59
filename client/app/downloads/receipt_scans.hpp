#pragma once

// Reading a store's receipts and checkpoints as one group per download. The
// readers refuse whatever they cannot account for and never delete, move or
// repair a file.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zarnu {

using ReceiptFiles = std::map<std::string, std::string>;  // name to bytes

// Every group of `root`/"download-intents", by nonce, with its checkpoints.
std::map<std::string, nlohmann::json> target_download_receipts(const std::filesystem::path& root);

// The receipt files of one nonce judged as a group; "resume_files" empty.
nlohmann::json parse_target_download_receipt_group(const std::string& nonce, const ReceiptFiles& files);

// The checkpoint files of `receipt`'s partial file (none for a null receipt).
nlohmann::json target_download_resume_files(const std::filesystem::path& root, const nlohmann::json& receipt);

// Judges checkpoint files (relative name to bytes) of `receipt`.
nlohmann::json parse_target_download_resume_files(const nlohmann::json& receipt, const ReceiptFiles& files);

}  // namespace zarnu
