#pragma once

// Stands in for Launch Services' registration of the launch-document helper
// bundle (LSRegisterURL). Under the XDG data home ($XDG_DATA_HOME when it is
// an absolute path, else HOME/.local/share) it writes:
//   - the MIME type "application/x-zarnu-launch" for "*.zarnu-launch" in
//     mime/packages/zarnu-launch.xml, and refreshes the MIME database with
//     update-mime-database where that program is installed;
//   - the opener zarnu/zarnu-launch-opener, a /bin/sh script that hands its
//     arguments to the helper in one bounded environment variable (see
//     launch_document_requests.hpp) and starts the helper without arguments,
//     since the helper takes none. It lives outside the bootstrap tree, which
//     holds only the files its release declares;
//   - the desktop entry applications/zarnu-launch-document.desktop, which
//     opens that MIME type with the opener.
// A later registration replaces the files, so the last registered helper
// opens documents, as on macOS. The folders written into are made private.

#include <filesystem>
#include <optional>

namespace zarnu::host {

struct DocumentHandlerFiles {
    std::filesystem::path opener;
    std::filesystem::path desktop_entry;
    std::filesystem::path mime_package;
};

// Where registration writes, from HOME and XDG_DATA_HOME; empty when neither
// names a usable folder.
std::optional<DocumentHandlerFiles> document_handler_files();

// Registers `helper` (the executable inside the bundle). False when there is
// no usable data home or a path cannot be written into the files; failures of
// the writes themselves propagate with the file layer's codes.
bool register_document_handler(const std::filesystem::path& helper);

}  // namespace zarnu::host
