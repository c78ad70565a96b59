#include <string>

#include "app/installation/native_install_internal.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t message_bound = 2048;
constexpr std::uint64_t record_limit = 65536;
constexpr const char* record_kind = "zarnu-setup-status";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 character at `at`, or 0 when the byte
// there does not start one (overlong forms, surrogates and code points above
// U+10FFFF included).
std::size_t utf8_character_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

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
        atomic_write(paths.setup_status, record.dump(-1, ' ', false, json::error_handler_t::strict));
    } catch (const std::exception&) {
        // The record only reports an outcome that has already happened.
    }
}

std::optional<NativeSetupRecord> read_setup_status(const DataPaths& paths) {
    if (fs::symlink_status(paths.setup_status).type() == fs::file_type::not_found) return std::nullopt;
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
