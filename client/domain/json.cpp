#include "domain/json.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "domain/error.hpp"

namespace zarnu {

namespace {

constexpr std::size_t max_depth = 64;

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

// Builds the value from the parser's events and applies the profile's checks
// as each event arrives, so the first refused event ends the parse. (The
// library's callback mode rescans the parent container whenever an object
// ends, which made long arrays of objects quadratic.)
class StrictBuilder {
public:
    explicit StrictBuilder(json& root) : root_(root) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
    bool number_float(json::number_float_t, const json::string_t&) {
        check_depth();
        throw Error("invalid_number", "Floating point numbers are not allowed in protocol data");
    }
    bool string(json::string_t& value) { return scalar(std::move(value)); }
    bool binary(json::binary_t& value) { return scalar(std::move(value)); }

    bool start_object(std::size_t) {
        check_depth();
        open_.push_back(place(json::object()));
        keys_.emplace_back();
        return true;
    }
    bool key(json::string_t& key) {
        check_depth();
        require(keys_.back().insert(key).second, "duplicate_key", "JSON contains a duplicate object key");
        pending_key_ = std::move(key);
        return true;
    }
    bool end_object() {
        open_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        check_depth();
        open_.push_back(place(json::array()));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        throw failure;
    }

private:
    // A key or scalar stands inside every open container; a container's start
    // counts the containers around it. Both are the number open right now.
    void check_depth() const {
        require(open_.size() <= max_depth, "depth_limit", "JSON nesting exceeds 64 levels");
    }

    template <typename Value>
    bool scalar(Value&& value) {
        check_depth();
        place(json(std::forward<Value>(value)));
        return true;
    }

    // Only the innermost open container grows, so pointers to the open
    // containers stay valid.
    json* place(json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& member = parent[pending_key_];
        member = std::move(value);
        return &member;
    }

    json& root_;
    std::vector<json*> open_;
    std::vector<std::set<std::string>> keys_;
    std::string pending_key_;
};

// The library ends its input at a NUL byte, as if the text were a C string,
// so a value followed by a NUL and anything at all passes its own check for
// content after the value. A NUL is refused inside a string and where a value
// is expected, so once the library accepted the text, its first NUL comes
// right after the value and its whitespace: refuse it there in the library's
// words for any other byte after the value.
void refuse_content_after_nul(std::string_view text) {
    std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return;
    std::size_t line_start = text.rfind('\n', nul);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    nlohmann::detail::position_t position{nul + 1, nul - line_start + 1,
                                          static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n'))};
    throw json::parse_error::create(101, position,
                                    "syntax error while parsing value - invalid literal; last read: '<U+0000>'; "
                                    "expected end of input",
                                    nullptr);
}

}  // namespace

json parse_json(std::string_view text, std::uint64_t limit) {
    require(text.size() <= limit, "size_limit", "JSON exceeds its size limit");
    json result;
    StrictBuilder builder(result);
    try {
        json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
        refuse_content_after_nul(text);
    } catch (const json::exception& failure) {
        throw Error("invalid_json", failure.what());
    }
    return result;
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

json other_members(const json& value, std::initializer_list<std::string_view> known) {
    json others = json::object();
    for (auto member = value.begin(); member != value.end(); ++member) {
        if (std::find(known.begin(), known.end(), member.key()) == known.end()) others[member.key()] = member.value();
    }
    return others;
}

}  // namespace zarnu
