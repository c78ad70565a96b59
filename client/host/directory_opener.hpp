#pragma once

#include <optional>
#include <string>

namespace zarnu::host {

// Stands in for /usr/bin/open: the desktop's opener, xdg-open, where one is
// installed in a system folder. Empty when the desktop has none, which the
// caller reports as it reports an opener that cannot be started.
std::optional<std::string> directory_opener();

// Tests put a program of their own in the opener's place; empty restores
// the lookup.
void set_directory_opener_for_testing(std::optional<std::string> program);

}  // namespace zarnu::host
