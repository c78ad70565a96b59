#pragma once

// The installed bootstrap and its self-update. Every process that runs from an
// installed bootstrap image (the stable bootstrap or the launch-document
// helper inside its bundle) holds the data folder's lifetime lock
// ".native-bootstrap.lock" shared while it runs, so that whoever takes that
// lock exclusively (a bootstrap update, setup's wait for running images) knows
// that no installed image is running.

#include <filesystem>
#include <memory>

#include "platform/native_lock.hpp"

namespace zarnu {

// `image` is the running executable as current_executable_path() gives it.
// Null when the image is not one of an installation's two recognised images;
// otherwise the lifetime lock, held shared until the result is destroyed.
// "unsafe_path" for a relative or unnormalised path, "native_install_trust" for
// another file in an installed `bin` folder, "native_install_incomplete" for an
// unfinished installation and "busy" while the lock is held exclusively.
std::unique_ptr<NativeFileLock> bootstrap_lifetime(const std::filesystem::path& image);

// Whether a staged bootstrap update waits for the next bootstrap start: the
// pending record "native/bootstrap-update.json" exists below `data_root`,
// whatever kind of entry it is (a link counts, even a dangling one). Throws
// the standard file-system error when the entry cannot be queried.
bool bootstrap_update_pending(const std::filesystem::path& data_root);

}  // namespace zarnu
