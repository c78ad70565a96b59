#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarnu {

std::filesystem::path path_from_utf8(std::string_view text);
std::uint64_t native_length(std::string_view text);
std::string path_utf8(const std::filesystem::path& path);

// Accepts everything here: native paths on this platform have no short limit.
void require_path_room(const std::filesystem::path& base, const std::filesystem::path& destination,
                       std::uint64_t longest_relative_native_length);

// Absolute, lexically normal form in which only links that the superuser owns
// in a folder nobody else may write are followed.
std::filesystem::path resolve_system_links(const std::filesystem::path& path);

// HOME/Library/Application Support/Zarnu; the one reader of HOME as a whole.
std::filesystem::path user_data_root();

// `portable` adds the rules that keep a name valid on every supported platform.
void validate_relative_path(std::string_view text, bool portable);
std::filesystem::path safe_join(const std::filesystem::path& root, std::string_view text, bool portable);

}  // namespace zarnu
