/*
 * Holds the checks that decide whether signed metadata and target files are accepted. Expiry text
 * becomes microseconds since 1970, delegation patterns are matched against target paths,
 * signatures are counted against a threshold, and a file on disk is compared with its signed
 * description. The functions share no state, and a failed check leaves through require with its
 * own error code. Key records are proven against their ids before a signature is counted, because
 * the counting relies on those ids.
 */
#include "tuf/tuf_verification.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/signatures.hpp"

namespace zarnu {

namespace {

// Bounds the pattern and the path alike, so matching costs at most about 4096 times 4096 steps.
constexpr std::size_t max_pattern_bytes = 4096;
constexpr std::size_t max_public_key_bytes = 16384;
constexpr TufTime microseconds_per_second = 1000000;
constexpr TufTime microseconds_per_day = 86400 * microseconds_per_second;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The caller has already checked the length, so the offsets lie inside the text. With at most four
// digits the value stays within 9999 and cannot overflow; signs and spaces fail as non-digits.
int read_field(std::string_view text, std::size_t offset, std::size_t size) {
    int value = 0;
    for (char c : text.substr(offset, size)) {
        require(is_digit(c), "invalid_expiry", "Timestamp fields must contain decimal digits");
        value = value * 10 + (c - '0');
    }
    return value;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1 to 12.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // The year is counted from March, which puts a leap day at the very end and leaves the other
    // month offsets fixed.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: January
    // of year 0 becomes year -1, era -1, year of era 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // March is month 0 and February month 11. April gives (153 + 2) / 5 = 31, the days of March
    // before it.
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era has 146097 days, and 719468 moves day zero to 1970. For 1970-01-01 the era is 4 and
    // the day of era 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Pads or cuts the fraction to six digits: "5" gives 500000 and "1234567" gives 123456. The digits
// must have been checked before.
TufTime read_fraction(std::string_view digits) {
    TufTime micros = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        micros *= 10;
        if (i < digits.size()) micros += digits[i] - '0';
    }
    return micros;
}

// One element of a pattern: the bytes it accepts at one position.
struct PatternClass {
    // A view into the pattern, which must outlive this object.
    std::string_view members;
    bool negated = false;

    // A '-' makes a range only with a member on both sides, so it is literal at either end: "a-c"
    // accepts b, while "a-" accepts a and '-'. A reversed range such as "c-a" holds no byte.
    bool accepts(char byte) const {
        bool member = false;
        for (std::size_t k = 0; k < members.size() && !member;) {
            if (k + 2 < members.size() && members[k + 1] == '-') {
                // Ranges compare signed bytes, so 0x80 and above sort below ASCII.
                const auto low = static_cast<signed char>(members[k]);
                const auto high = static_cast<signed char>(members[k + 2]);
                const auto value = static_cast<signed char>(byte);
                member = low <= value && value <= high;
                k += 3;
            } else {
                member = members[k] == byte;
                ++k;
            }
        }
        return member != negated;
    }
};

// The position of the ']' that closes a class opened at `open`, or npos.
std::size_t class_end(std::string_view pattern, std::size_t open) {
    // A ']' directly after the '[' is a member, not the end: "[]a]" closes at index 3.
    std::size_t search = open + 1;
    if (search < pattern.size() && pattern[search] == ']') ++search;
    return pattern.find(']', search);
}

// Moves each reachable offset over exactly one byte. The '/' test stands here so that even a
// negated class cannot cross a path separator.
void step_one_byte(const std::vector<bool>& from, std::vector<bool>& to, std::string_view path,
                   const auto& accepts) {
    for (std::size_t p = 0; p < path.size(); ++p)
        if (from[p] && path[p] != '/' && accepts(path[p])) to[p + 1] = true;
}

}  // namespace

TufTime parse_tuf_time(std::string_view text) {
    // The size test comes first because the indexing depends on it. Twenty characters mean no
    // fraction, 22 to 30 mean one to nine digits; 21 would be a dot without digits and fails.
    const bool form = text.size() >= 20 && text.size() <= 30 && text[4] == '-' && text[7] == '-' &&
                      text[10] == 'T' && text[13] == ':' && text[16] == ':' && text.back() == 'Z' &&
                      (text.size() == 20 || (text.size() >= 22 && text[19] == '.'));
    require(form, "invalid_expiry", "Expiry must use a UTC ISO-8601 timestamp");
    const int year = read_field(text, 0, 4);
    const int month = read_field(text, 5, 2);
    const int day = read_field(text, 8, 2);
    const int hour = read_field(text, 11, 2);
    const int minute = read_field(text, 14, 2);
    const int second = read_field(text, 17, 2);
    // The month is tested before days_in_month uses it. A leap second, written as 60, is refused.
    require(month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) && hour < 24 &&
                minute < 60 && second < 60,
            "invalid_expiry", "Invalid UTC calendar time");
    TufTime micros = 0;
    if (text.size() > 20) {
        const std::string_view digits = text.substr(20, text.size() - 21);
        for (char c : digits) require(is_digit(c), "invalid_expiry", "Invalid fractional second");
        micros = read_fraction(digits);
    }
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * microseconds_per_day +
           ((hour * 60 + minute) * 60 + second) * microseconds_per_second + micros;
}

// Tracks all path offsets the pattern read so far can reach, so nothing is backtracked. For "a*b"
// on "aab" the set goes {0}, {1}, {1, 2, 3}, {3}, and 3 is the path's end.
bool path_pattern_matches(std::string_view pattern, std::string_view path) {
    require(pattern.size() <= max_pattern_bytes && path.size() <= max_pattern_bytes, "size_limit",
            "Delegation pattern exceeds path limit");
    std::vector<bool> reachable(path.size() + 1, false);
    reachable[0] = true;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        std::vector<bool> next(path.size() + 1, false);
        const char element = pattern[i];
        if (element == '*') {
            next = reachable;
            for (std::size_t p = 0; p < path.size(); ++p)
                if (next[p] && path[p] != '/') next[p + 1] = true;
        } else if (element == '?') {
            step_one_byte(reachable, next, path, [](char) { return true; });
        } else if (const std::size_t end = element == '[' ? class_end(pattern, i) : std::string_view::npos;
                   end != std::string_view::npos) {
            PatternClass members{pattern.substr(i + 1, end - i - 1)};
            if (!members.members.empty() && (members.members[0] == '!' || members.members[0] == '^')) {
                members.negated = true;
                members.members.remove_prefix(1);
            }
            step_one_byte(reachable, next, path, [&](char byte) { return members.accepts(byte); });
            // The loop's own increment then steps past the closing bracket.
            i = end;
        } else {
            // An unclosed '[' also lands here as a plain character. This is the only branch that
            // can consume a '/'.
            for (std::size_t p = 0; p < path.size(); ++p)
                if (reachable[p] && path[p] == element) next[p + 1] = true;
        }
        reachable.swap(next);
    }
    // The whole path must be consumed; a matching prefix is not enough.
    return reachable[path.size()];
}

void verify_keys(const nlohmann::json& keys) {
    require(keys.is_object(), "invalid_metadata", "Signing keys must be an object");
    for (const auto& [keyid, record] : keys.items()) {
        require(record.is_object() && record.contains("keytype") && record.at("keytype").is_string() &&
                    record.contains("scheme") && record.at("scheme").is_string() && record.contains("keyval") &&
                    record.at("keyval").is_object() && record.at("keyval").contains("public") &&
                    record.at("keyval").at("public").is_string(),
                "invalid_metadata", "Invalid signing key shape");
        // Ties the id to the record's content, so a key cannot be swapped under a known id.
        require(digest(canonical_json(record), "sha256") == keyid, "keyid_mismatch",
                "Signing key ID does not identify its canonical key");
        require(record.at("keyval").at("public").get_ref<const std::string&>().size() <= max_public_key_bytes,
                "size_limit", "Signing key exceeds its size limit");
    }
}

void verify_threshold(const nlohmann::json& metadata, const nlohmann::json& keys, const nlohmann::json& authority) {
    require(keys.is_object() && authority.is_object() && authority.contains("keyids") &&
                authority.at("keyids").is_array(),
            "invalid_metadata", "Invalid signing authority");
    verify_keys(keys);
    const std::uint64_t threshold = positive_version(authority.at("threshold"));
    // A set, so an id listed twice cannot help to reach the threshold.
    std::set<std::string> authorized;
    for (const auto& keyid : authority.at("keyids")) authorized.insert(keyid.get<std::string>());
    require(threshold <= authorized.size(), "invalid_threshold", "Signing threshold exceeds unique authorized keys");

    const std::string message = canonical_json(metadata.at("signed"));
    std::set<std::string> counted;
    // A key id names a whole record, so one public key may stand under several
    // key ids (another scheme, an extra member); it still counts once. Each
    // signer's key is decoded once and kept by its canonical encoding, so the
    // work grows with the signatures, not with their square.
    std::set<std::string> counted_keys;
    for (const auto& signature : metadata.at("signatures")) {
        const std::string& keyid = signature.at("keyid").get_ref<const std::string&>();
        // Signatures that cannot count are skipped, not fatal. An id is recorded only after it
        // verified, so a bad signature does not block a later good one under the same id.
        if (counted.contains(keyid) || !authorized.contains(keyid) || !keys.contains(keyid)) continue;
        const std::optional<std::string> signer =
            verified_signer(keys.at(keyid), message, signature.at("sig").get_ref<const std::string&>());
        if (!signer || !counted_keys.insert(*signer).second) continue;
        counted.insert(keyid);
    }
    require(counted.size() >= threshold, "signature_threshold",
            "Metadata does not meet its authorized signature threshold");
}

bool verify_target_file(const std::filesystem::path& path, const nlohmann::json& description,
                        const ProgressCallback& progress) {
    // Does not follow links, so a symlink to an ordinary file is refused too.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path);
    require(std::filesystem::is_regular_file(status), "unsafe_path", "Target is not an ordinary file");
    require(std::filesystem::file_size(path) == length(description), "length_mismatch",
            "Target length does not match signed metadata");
    // With no hashes the loop below would check nothing and any file of the right length would
    // pass.
    require(description.contains("hashes") && description.at("hashes").is_object() &&
                !description.at("hashes").empty(),
            "invalid_hashes", "Target has no authenticated hashes");
    // Each listed hash must match, at the cost of one digest run per algorithm.
    for (const auto& [algorithm, expected] : description.at("hashes").items()) {
        require(digest_file_progress(path, algorithm, progress) == expected.get<std::string>(), "hash_mismatch",
                "Target hash does not match signed metadata");
    }
    return true;
}

std::uint64_t length(const nlohmann::json& description) {
    require(description.is_object() && description.contains("length"), "invalid_metadata",
            "File description must contain a length");
    const nlohmann::json& value = description.at("length");
    // A json value built from a signed integer is not stored as unsigned, so its sign is checked
    // separately. Fractions fail, even 5.0.
    require(value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0),
            "invalid_length", "Length must be a nonnegative integer");
    return value.get<std::uint64_t>();
}

}  // namespace zarnu
