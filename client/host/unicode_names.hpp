#pragma once

// Stands in for Core Foundation's string normalisation and case folding: ICU
// brings UTF-8 text to Unicode normalisation form D, folds case (default
// folding, no locale) when asked, and normalises to form D once more. The
// Unicode version is ICU's, which may differ from the one macOS uses.

#include <string>
#include <string_view>

namespace zarnu::host {

enum class NameForm { normalized, invalid_utf8, failed };

// Fills `result` only when the answer is `normalized`.
NameForm decomposed_name(std::string_view utf8, bool fold_case, std::string& result);

}  // namespace zarnu::host
