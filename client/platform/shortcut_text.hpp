#pragma once

// The text rule of shortcut names and of the path texts in launch documents
// and the shortcut ledger: 1 to `limit` bytes, no byte below 0x20 and no 0x7F
// ("shortcut_text"), and valid UTF-8.

#include <cstddef>
#include <string_view>

namespace zarnu {

void require_shortcut_text(std::string_view text, std::size_t limit);

}  // namespace zarnu
