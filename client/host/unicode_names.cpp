/*
 * Brings a UTF-8 name to a decomposed form, with case folded on request, by way of UTF-16 and
 * back. The result is assigned only at the end, so a failure leaves the caller's string alone.
 */
#include "host/unicode_names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <limits>
#include <vector>

namespace zarnu::host {

NameForm decomposed_name(std::string_view utf8, bool fold_case, std::string& result) {
    // ICU counts in int32_t; stopping at half its maximum also leaves room for the extra unit
    // below.
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2)) return NameForm::failed;
    const auto length = static_cast<int32_t>(utf8.size());
    // Converting strictly first refuses ill-formed bytes, which the
    // UnicodeString constructor would silently replace.
    std::vector<UChar> units(static_cast<std::size_t>(length) + 1);
    int32_t unit_count = 0;
    UErrorCode status = U_ZERO_ERROR;
    // UTF-8 never needs more UTF-16 units than it has bytes, so the buffer is large enough.
    u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &unit_count, utf8.data(), length, &status);
    if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND) return NameForm::invalid_utf8;
    if (U_FAILURE(status)) return NameForm::failed;

    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) return NameForm::failed;
    icu::UnicodeString text(units.data(), unit_count);
    icu::UnicodeString normal = nfd->normalize(text, status);
    if (U_FAILURE(status)) return NameForm::failed;
    if (fold_case) normal.foldCase(U_FOLD_CASE_DEFAULT);
    // Folding may leave text that is no longer normalized, so it is decomposed again; without
    // folding this pass changes nothing.
    icu::UnicodeString final_form = nfd->normalize(normal, status);
    if (U_FAILURE(status) || final_form.isBogus()) return NameForm::failed;
    std::string bytes;
    final_form.toUTF8String(bytes);
    result = std::move(bytes);
    return NameForm::normalized;
}

}  // namespace zarnu::host
