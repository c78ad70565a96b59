#pragma once

// The helper's side of the stand-in for the desktop's open-document events
// (see host/launch_document_requests.hpp for the variable's format). On macOS
// the documents arrive as events while the helper runs; here they arrive only
// at start, all at once, in the environment the opener gave the helper.

#include <string>
#include <vector>

namespace zarnu {

// Reads the documents' variable within its bound and removes it from the
// environment, also when its value is refused, so that no child inherits it.
// Call it before any thread starts: changing the environment is not safe
// while another thread may read it. "environment_limit" for a value longer
// than the bound, "shortcut_document" for one that breaks the format.
std::vector<std::string> take_launch_documents();

}  // namespace zarnu
