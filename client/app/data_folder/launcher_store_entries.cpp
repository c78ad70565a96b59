/*
 * Joins folder and relative before safe_join runs, so its checks cover the parts of a nested
 * folder such as "leases/versions" too.
 */
#include "app/data_folder/launcher_store_entries.hpp"

#include <string>

#include "platform/paths/paths.hpp"

namespace zarnu::store_entries {

std::filesystem::path in_folder(const std::filesystem::path& launcher, std::string_view folder,
                                std::string_view relative) {
    return safe_join(launcher, std::string(folder) + "/" + std::string(relative), true);
}

}  // namespace zarnu::store_entries
