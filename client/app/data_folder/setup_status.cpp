#include <string>

#include "app/data_folder/native_install_internal.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/utf8_text.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t message_bound = 2048;
constexpr std::uint64_t record_limit = 65536;
constexpr const char* record_kind = "zarnu-setup-status";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// A failure's text may carry path bytes that are not UTF-8, and a byte cut may
// split a character; either would make the record impossible to write, which
// would leave an older "succeeded" record standing for a failed repair. So
// every invalid byte becomes U+FFFD and the cut falls on a character boundary.
std::string record_message(std::string_view message) {
    std::string valid;
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t length = utf8_character_length(message, at);
        const std::string_view character = length == 0 ? replacement_character : message.substr(at, length);
        if (valid.size() + character.size() > message_bound) break;
        valid.append(character);
        at += length == 0 ? 1 : length;
    }
    return valid;
}

std::string malformed_record(const DataPaths& paths) {
    return "Setup status record is malformed: " + path_utf8(paths.setup_status);
}

}  // namespace

void write_status(const DataPaths& paths, std::string_view action, std::string_view outcome,
                  std::string_view message) noexcept {
    try {
        if (!fs::is_directory(paths.native)) return;
        const json record = {
            {"action", std::string(action)},
            {"finished_at", utc_now()},
            {"kind", record_kind},
            {"message", record_message(message)},
            {"outcome", std::string(outcome)},
            {"schema_version", 1},
        };
        write_record(paths.setup_status, record.dump(-1, ' ', false, json::error_handler_t::strict));
    } catch (const std::exception&) {
        // The record only reports an outcome that has already happened; but
        // an earlier record left standing would report another outcome as
        // this one, so it goes, and the folder then reports none.
        try {
            remove_tree(paths.setup_status);
        } catch (const std::exception&) {
        }
    }
}

std::optional<NativeSetupRecord> read_setup_status(const DataPaths& paths) {
    if (!entry_exists(paths.setup_status)) return std::nullopt;
    const json record = parse_json(read_file(paths.setup_status, record_limit), record_limit);
    try {
        require(record.at("schema_version") == 1 && record.at("kind") == record_kind, "unsupported_schema",
                "Unsupported setup status record");
        return NativeSetupRecord{
            record.at("action").get<std::string>(),
            record.at("outcome").get<std::string>(),
            record.at("message").get<std::string>(),
            record.at("finished_at").get<std::string>(),
        };
    } catch (const json::exception&) {
        throw Error("unsupported_schema", malformed_record(paths));
    }
}

}  // namespace zarnu
