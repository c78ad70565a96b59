#pragma once

#include <string>

namespace zarnu {

// The platform tag of this build as package manifests and target names spell it.
std::string native_platform();

}  // namespace zarnu
