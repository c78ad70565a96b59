#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zarnu {

// What the receiver of a game's SDK session records expects of them.
struct SessionBinding {
    std::string session_id;
    std::string nonce;
    std::string game_id;
    std::string build_id;
    std::uint64_t pid = 0;
};

// Checks one session record against its binding and the sequence of the last
// accepted record (0 before the first); returns a copy of the record.
nlohmann::json validate_sdk_record(const nlohmann::json& record, const SessionBinding& binding,
                                   std::uint64_t previous_sequence);

}  // namespace zarnu
