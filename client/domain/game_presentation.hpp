#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

// A small picture carried in the manifest as the hex text of an uncompressed
// 24-bit BMP ("bmp-rgb24-v1").
struct GameArtwork {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string bmp_hex;  // as the document carries it, after the bitmap passed its checks
    std::string alternative_text;
};

// The texts and artwork a front end shows for a game.
struct GamePresentation {
    std::string display_name;
    std::string tagline;
    std::string description;
    std::string monogram;
    std::optional<GameArtwork> artwork;

    // `block` is the manifest's "presentation" object, or JSON null for none.
    static GamePresentation parse(std::string_view display_name, const nlohmann::json& block);

    // The presentation as JSON for front ends; never carries the pixels.
    nlohmann::json summary() const;
};

// Throws unless `bytes` is exactly an uncompressed bottom-up RGB24 BMP of the
// given size with no colour table and no trailing bytes.
void validate_presentation_bitmap(std::string_view bytes, std::uint32_t width, std::uint32_t height);

}  // namespace zarnu
