/*
 * Supplies the platform tag as a text fixed in the source.
 */
#include "platform/paths/native_platform.hpp"

namespace zarnu {

std::string native_platform() { return "macos-aarch64"; }

}  // namespace zarnu
