#pragma once

// The installed bootstrap's lifetime lock. Every process that runs from an
// installed bootstrap image (the stable bootstrap or the launch-document
// helper inside its bundle) holds the data folder's lifetime lock
// ".native-bootstrap.lock" shared while it runs, so that whoever takes that
// lock exclusively (a bootstrap update, setup's wait for running images) knows
// that no installed image is running.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/files/native_lock.hpp"

namespace zarnu {

// The data folder of an installed image (the stable bootstrap or the helper
// inside its bundle), or nothing for an image elsewhere. Decided on the
// path's text alone: no file is touched and no link resolved, so that a copy
// of an image elsewhere never passes for an installed one. Names are compared
// byte for byte, whatever the volume's case rules.
std::optional<std::filesystem::path> installed_data_root(const std::filesystem::path& image);

// `image` is the running executable as current_executable_path() gives it.
// Null when the image is not one of an installation's two recognised images;
// otherwise the lifetime lock, held shared until the result is destroyed.
// "unsafe_path" for a relative or unnormalised path, "native_install_trust" for
// another file in an installed `bin` folder, "native_install_incomplete" for an
// unfinished installation and "busy" while the lock is held exclusively.
std::unique_ptr<NativeFileLock> bootstrap_lifetime(const std::filesystem::path& image);

}  // namespace zarnu
