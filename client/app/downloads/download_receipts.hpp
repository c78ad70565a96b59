#pragma once

// Download receipts: one small record per launcher-store download in
// "download-intents", written before the first byte moves and marked complete
// once the target is published. With them a later run can account for every
// partial file, checkpoint and half-written record, and keeps what it cannot.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

inline constexpr std::string_view download_kind = "zarnu-launcher-download";
inline constexpr std::uint64_t download_receipt_limit = 16384;

// Throws `Error` unless `receipt` is a well-formed download receipt.
void validate_target_download_receipt(const nlohmann::json& receipt);

// Whether `name` is a file in "download-intents" that a receipt of `nonce`
// may own: its record or one of its atomic-write temporaries.
bool target_download_file_name(std::string_view name, std::string_view nonce);

// Whether `name` is the checkpoint of the partial file `partial` or one of
// that checkpoint's atomic-write temporaries.
bool target_download_resume_file_name(std::string_view name, std::string_view partial);

// The text a download's checkpoints are bound to: kind, reference (null for
// the descriptor) and target, in canonical JSON.
std::string target_download_resume_scope(std::string_view target, const nlohmann::json& reference);

// An interrupted atomic write leaves a temporary that is a cut-short prefix of
// what the writer produces. These tell such a text from anything else.
namespace torn_writes {

// The JSON library's own parser ran out of input before the text made sense.
bool cut_short(std::string_view text);

// The text agrees, as far as it goes, with a receipt of the current writer.
bool initial_write_prefix(std::string_view text);

enum class CheckpointPrefix { matches, foreign_head, different_contract };

// The same for a checkpoint of `receipt`'s partial file under `scope_sha256`.
CheckpointPrefix checkpoint_write_prefix(std::string_view text, const nlohmann::json& receipt,
                                         std::string_view scope_sha256);

}  // namespace torn_writes

}  // namespace zarnu
