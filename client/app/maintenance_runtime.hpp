#pragma once

// The maintenance helper's runtime: what a temporary copy of the helper may
// and may not do.

#include <filesystem>

namespace zarnu {

// Whether a folder's name marks a temporary maintenance copy: its last
// component, as UTF-8, begins with "zarnu-maintenance-" (the suffix may be
// empty). Only the text is looked at.
bool maintenance_copy_folder(const std::filesystem::path& folder);

// Refuses an image inside a temporary maintenance copy ("maintenance_copy"):
// a copy is removed once its helper is done, so nothing it starts may become
// the product. Every folder above the image counts, the root excepted; the
// test is lexical and reads nothing on disk.
void require_maintenance_runtime_image(const std::filesystem::path& image);

}  // namespace zarnu
