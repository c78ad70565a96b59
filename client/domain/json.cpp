#include "domain/json.hpp"

#include <set>
#include <vector>

#include "domain/error.hpp"

namespace zarnu {

namespace {

constexpr int max_depth = 64;

using json = nlohmann::json;

std::string quote(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    for (char byte : bytes) {
        if (byte == '"' || byte == '\\') out.push_back('\\');
        out.push_back(byte);
    }
    out.push_back('"');
    return out;
}

void append_canonical(const json& value, std::string& out) {
    switch (value.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case json::value_t::string: out += quote(value.get_ref<const std::string&>()); return;
    case json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            append_canonical(element, out);
        }
        out.push_back(']');
        return;
    }
    case json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            out += quote(key);
            out.push_back(':');
            append_canonical(member, out);
        }
        out.push_back('}');
        return;
    }
    case json::value_t::number_float:
    case json::value_t::binary:
    case json::value_t::discarded: break;
    }
    throw Error("invalid_number", "Cannot canonicalize floating point data");
}

}  // namespace

json parse_json(std::string_view text, std::uint64_t limit) {
    require(text.size() <= limit, "size_limit", "JSON exceeds its size limit");

    // One key set per open object; checks run inside the parser's event stream
    // so the first refused event ends the parse without building the rest.
    std::vector<std::set<std::string>> open_objects;
    auto check_event = [&](int depth, json::parse_event_t event, json& parsed) {
        require(depth <= max_depth, "depth_limit", "JSON nesting exceeds 64 levels");
        switch (event) {
        case json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case json::parse_event_t::object_end: open_objects.pop_back(); break;
        case json::parse_event_t::key:
            require(open_objects.back().insert(parsed.get<std::string>()).second, "duplicate_key",
                    "JSON contains a duplicate object key");
            break;
        case json::parse_event_t::value:
            require(!parsed.is_number_float(), "invalid_number",
                    "Floating point numbers are not allowed in protocol data");
            break;
        case json::parse_event_t::array_start:
        case json::parse_event_t::array_end: break;
        }
        return true;
    };

    try {
        return json::parse(text.begin(), text.end(), check_event, true, false);
    } catch (const json::exception& failure) {
        throw Error("invalid_json", failure.what());
    }
}

std::string canonical_json(const json& value) {
    std::string out;
    append_canonical(value, out);
    return out;
}

std::uint64_t positive_version(const json& value) {
    bool integral_positive = value.is_number_unsigned() ||
                             (value.is_number_integer() && value.get<std::int64_t>() > 0);
    require(integral_positive, "invalid_version", "Metadata version must be a positive integer");
    std::uint64_t version = value.get<std::uint64_t>();
    require(version != 0, "invalid_version", "Metadata version must be positive");
    return version;
}

}  // namespace zarnu
