/*
 * Checks the texts and the small picture shown for a game and builds the presentation from them.
 * The display name comes from the caller and supplies a default monogram; the optional block may
 * then add a tagline, description and artwork or replace that monogram. Artwork is decoded from
 * hex and its header compared field by field with the declared size, after which the hex text is
 * what is kept. Each check made here fails with invalid_presentation, so a front end never
 * receives a partly checked result.
 */
#include "domain/game_presentation.hpp"

#include <algorithm>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/manifest_values.hpp"

namespace zarnu {
namespace {

// These bounds count bytes; only the monogram has an additional limit in characters.
constexpr std::size_t single_line_bound = 200;
constexpr std::size_t description_bound = 4096;
constexpr std::size_t monogram_bound = 16;
constexpr std::uint32_t max_artwork_side = 128;
constexpr std::size_t bmp_header_bytes = 54;
// A row of 128 pixels takes 384 bytes, already a multiple of four, so the largest picture needs no
// row padding in this sum.
constexpr std::size_t max_bmp_bytes = bmp_header_bytes + 128 * 128 * 3;  // 49206
constexpr std::size_t max_bmp_hex = 2 * max_bmp_bytes;                   // 98412

void invalid(bool ok, const char* message) { require(ok, "invalid_presentation", message); }

void check_text(std::string_view value, std::size_t bound, bool multi_line) {
    invalid(value.size() <= bound, "Game presentation text exceeds its bound");
    invalid(!contains_unsupported_control(value, multi_line),
            "Game presentation contains unsupported control characters");
}

// The type is tested before get_ref, which would otherwise throw the library's own exception
// instead of invalid_presentation. Empty text is accepted; callers that need content test for it
// themselves.
std::string text(const nlohmann::json& value, std::size_t bound, bool multi_line) {
    invalid(value.is_string(), "Game presentation must contain text");
    const auto& content = value.get_ref<const std::string&>();
    check_text(content, bound, multi_line);
    return content;
}

// Gives the byte length of a UTF-8 character from its first byte: 0x41 gives 1, 0xC3 gives 2. It
// expects a lead byte and does not look at the bytes that follow.
std::size_t utf8_lead_length(unsigned char byte) {
    if (byte < 0x80) return 1;
    if (byte < 0xE0) return 2;
    if (byte < 0xF0) return 3;
    return 4;
}

// Counts every byte outside 0x80 to 0xBF, the UTF-8 continuation range, so 0xC3 0xA9 counts as one
// character. A combining mark is a code point of its own and counts separately.
std::size_t character_count(std::string_view value) {
    return static_cast<std::size_t>(std::count_if(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 || byte > 0xBF;
    }));
}

GameArtwork parse_artwork(const nlohmann::json& artwork) {
    // The contains tests must precede the indexing, because operator[] on a const object requires
    // the key to exist. Five members with all five names present also rules out unknown ones.
    invalid(artwork.is_object() && artwork.size() == 5 && artwork.contains("format") && artwork.contains("width") &&
                artwork.contains("height") && artwork.contains("bmp_hex") && artwork.contains("alternative_text") &&
                artwork["format"] == "bmp-rgb24-v1" && artwork["width"].is_number_integer() &&
                artwork["height"].is_number_integer(),
            "Unknown game artwork descriptor");

    // A negative integer read as unsigned lands far outside the bound.
    const auto width = artwork["width"].get<std::uint64_t>();
    const auto height = artwork["height"].get<std::uint64_t>();
    // Must run on the 64-bit values before they are narrowed below; 2^32 + 1 would otherwise
    // become 1 and pass.
    invalid(width >= 1 && width <= max_artwork_side && height >= 1 && height <= max_artwork_side,
            "Game artwork dimensions exceed 128 pixels");

    GameArtwork result;
    result.width = static_cast<std::uint32_t>(width);
    result.height = static_cast<std::uint32_t>(height);
    result.alternative_text = text(artwork["alternative_text"], single_line_bound, false);
    invalid(!result.alternative_text.empty(), "Game artwork needs alternative text");

    const auto& pixels = artwork["bmp_hex"];
    invalid(pixels.is_string(), "Game artwork pixels are missing");
    const auto& encoded = pixels.get_ref<const std::string&>();
    // Bounds the text before decoding, which limits the memory unhex needs. The length must be
    // even because two digits make one byte.
    invalid(encoded.size() <= max_bmp_hex && encoded.size() % 2 == 0 && is_lower_hex(encoded, encoded.size()),
            "Game artwork encoding exceeds its bound");
    const auto bytes = unhex(encoded, max_bmp_hex);
    // The view borrows `bytes`, which lives until the function returns. The decoded pixels are
    // used only for this check and then dropped.
    validate_presentation_bitmap(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 result.width, result.height);
    result.bmp_hex = encoded;
    return result;
}

// Reads four bytes, lowest first, so 36 00 00 00 in hex gives 54. The caller must ensure that
// offset + 4 lies within the view. The cast to unsigned char keeps bytes above 0x7F from being
// sign-extended into the higher bits.
std::uint32_t le32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

std::uint16_t le16(std::string_view bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                      (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

}  // namespace

// The name is checked for emptiness before front() is called on it, since front() on an empty view
// is undefined.
GamePresentation GamePresentation::parse(std::string_view display_name, const nlohmann::json& block) {
    check_text(display_name, single_line_bound, false);
    invalid(!display_name.empty(), "Game display name is empty");

    GamePresentation presentation;
    presentation.display_name = std::string(display_name);
    const auto first = utf8_lead_length(static_cast<unsigned char>(display_name.front()));
    // The default monogram is the first whole character of the name. The minimum keeps the
    // recorded length within the text when the lead byte announces more bytes than remain.
    presentation.monogram = std::string(display_name.substr(0, std::min(first, display_name.size())));
    // With no block, the tagline and description stay empty and there is no artwork.
    if (block.is_null()) return presentation;

    invalid(block.is_object() && block.size() <= 4, "Unknown game presentation fields");
    // Each member is optional, so the names are checked one by one instead of requiring an exact
    // set.
    for (const auto& [name, value] : block.items()) {
        invalid(name == "tagline" || name == "description" || name == "monogram" || name == "artwork",
                "Unknown game presentation field");
    }

    if (block.contains("tagline")) presentation.tagline = text(block["tagline"], single_line_bound, false);
    if (block.contains("description")) {
        // The description is the only text here read with multi_line set to true.
        presentation.description = text(block["description"], description_bound, true);
    }
    if (block.contains("monogram")) {
        auto monogram = text(block["monogram"], monogram_bound, false);
        const auto characters = character_count(monogram);
        // Rejects an empty monogram, which text() lets through. The 16-byte bound leaves room for
        // four characters of four UTF-8 bytes each.
        invalid(characters >= 1 && characters <= 4, "Game monogram must contain one to four characters");
        presentation.monogram = std::move(monogram);
    }
    if (block.contains("artwork")) presentation.artwork = parse_artwork(block["artwork"]);
    return presentation;
}

// Artwork appears as null when there is none, so the key is present either way.
nlohmann::json GamePresentation::summary() const {
    nlohmann::json artwork_summary = nullptr;
    if (artwork) {
        artwork_summary = {{"format", "bmp-rgb24-v1"},
                           {"width", artwork->width},
                           {"height", artwork->height},
                           {"alternative_text", artwork->alternative_text}};
    }
    return {{"display_name", display_name},
            {"tagline", tagline},
            {"description", description},
            {"monogram", monogram},
            {"artwork", artwork_summary}};
}

void validate_presentation_bitmap(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
    // The minimum size must be established first, because the header reads below reach byte 53
    // without checks of their own.
    invalid(width >= 1 && width <= max_artwork_side && height >= 1 && height <= max_artwork_side &&
                bytes.size() >= bmp_header_bytes && bytes.size() <= max_bmp_bytes,
            "Game artwork exceeds its 128-pixel bitmap bound");

    // BMP rows are padded to a multiple of four bytes. A width of 5 needs 15 bytes, and (15 + 3)
    // with the low two bits cleared gives 16; with a height of 5 that makes 80 pixel bytes and a
    // file of 134.
    const std::uint32_t stride = (width * 3 + 3) & ~std::uint32_t{3};
    const std::uint32_t pixel_bytes = stride * height;
    const auto image_size = le32(bytes, 34);
    // Each field must match the single accepted layout: pixels right after a 40-byte info header,
    // one plane, 24 bits, no compression and no colour table. An image size of zero is also
    // accepted, as BMP allows it for uncompressed data. A top-down bitmap stores a negative
    // height, which read as unsigned cannot equal `height`. The last comparison refuses missing or
    // trailing bytes.
    const bool exact = bytes[0] == 'B' && bytes[1] == 'M' && le32(bytes, 2) == bytes.size() && le32(bytes, 6) == 0 &&
                       le32(bytes, 10) == bmp_header_bytes && le32(bytes, 14) == 40 && le32(bytes, 18) == width &&
                       le32(bytes, 22) == height && le16(bytes, 26) == 1 && le16(bytes, 28) == 24 &&
                       le32(bytes, 30) == 0 && (image_size == 0 || image_size == pixel_bytes) && le32(bytes, 46) == 0 &&
                       le32(bytes, 50) == 0 && bytes.size() == bmp_header_bytes + pixel_bytes;
    invalid(exact, "Game artwork must be an exact uncompressed RGB24 BMP");
}

}  // namespace zarnu
