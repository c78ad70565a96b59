#pragma once

// The identity checks of launcher versions and startup attempts, shared by the
// launcher store, its candidate start and the running launcher.

#include <string_view>

namespace zarnu {

// A version identity: exactly 64 characters of 0-9 and a-f (the SHA-256 of
// its release descriptor). Else "launcher_state".
void hash_identity(std::string_view text);

// A startup identity: exactly 32 characters of 0-9 and a-f (a random_id()).
// Else "launcher_state".
void nonce_identity(std::string_view text);

}  // namespace zarnu
