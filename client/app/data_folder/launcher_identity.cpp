/*
 * Checks text for a fixed length of lower-case hexadecimal, 64 or 32 characters, and reports a
 * mismatch only by raising an error.
 */
#include "app/data_folder/launcher_identity.hpp"

#include <string>

#include "domain/error.hpp"
#include "domain/manifest_values.hpp"

namespace zarnu {

void hash_identity(std::string_view text) {
    require(is_lower_hex(text, 64), "launcher_state", "Launcher manifest identity is invalid");
}

void nonce_identity(std::string_view text) {
    require(is_lower_hex(text, 32), "launcher_state", "Launcher startup identity is invalid");
}

}  // namespace zarnu
