#pragma once

// Makes the desktop open launch documents with an installed helper, through
// the stand-in in host/document_handler.hpp. A later registration replaces the
// files, so the last registered helper opens documents, as on macOS. The
// folders written into are made private.

#include <filesystem>
#include <optional>

#include "host/document_handler.hpp"

namespace zarnu {

// Where registration writes, from HOME and XDG_DATA_HOME; empty when neither
// names a usable folder.
std::optional<host::DocumentHandlerFiles> document_handler_files();

// Registers `helper` (the executable inside the bundle). False when there is
// no usable data home or a path cannot be written into the files; failures of
// the writes themselves propagate with the file layer's codes.
bool register_document_handler(const std::filesystem::path& helper);

// Takes the registration back when its opener hands documents to a helper
// inside `folder` (an installation being removed): the desktop entry, the
// opener and the MIME package go, each only when it holds what registration
// wrote. A registration for a helper elsewhere is another installation's and
// stays. True when something was removed; failures of the removals
// propagate with the file layer's codes.
bool unregister_document_handler(const std::filesystem::path& folder);

}  // namespace zarnu
