#pragma once

// The text rule of shortcut names and of the path texts in launch documents
// and the shortcut ledger: 1 to `limit` bytes, no byte below 0x20 and no 0x7F
// ("shortcut_text"), and valid UTF-8.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace zarnu {

void require_shortcut_text(std::string_view text, std::size_t limit);

// The rule without its length bound, for texts written into desktop files.
bool is_plain_shortcut_text(std::string_view text);

// The text rule for a path's UTF-8 text, with the path bound of 4096 bytes.
void require_shortcut_path_text(const std::filesystem::path& path);

}  // namespace zarnu
