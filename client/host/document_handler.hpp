#pragma once

// Stands in for Launch Services' registration of the launch-document helper
// bundle (LSRegisterURL). What registration writes under the XDG data home
// ($XDG_DATA_HOME when it is an absolute path, else HOME/.local/share):
//   - the MIME type "application/x-zarnu-launch" for "*.zarnu-launch" in
//     mime/packages/zarnu-launch.xml, after which the MIME database is
//     refreshed with update-mime-database where that program is installed;
//   - the opener zarnu/zarnu-launch-opener, a /bin/sh script that hands its
//     arguments to the helper in one bounded environment variable (see
//     launch_document_requests.hpp) and starts the helper without arguments,
//     since the helper takes none. It lives outside the bootstrap tree, which
//     holds only the files its release declares;
//   - the desktop entry applications/zarnu-launch-document.desktop, which
//     opens that MIME type with the opener.
// The files are written durably by the caller; this layer knows only where
// they go and what they say.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarnu::host {

struct DocumentHandlerFiles {
    std::filesystem::path opener;
    std::filesystem::path desktop_entry;
    std::filesystem::path mime_package;
};

// Where registration writes, from the values of XDG_DATA_HOME and HOME (empty
// when unset); nothing when neither names an absolute folder.
std::optional<DocumentHandlerFiles> locate_document_handler_files(const std::filesystem::path& xdg_data_home,
                                                                  const std::filesystem::path& home);

// The texts of the three files. The paths given must be UTF-8 without control
// bytes, so that quoting alone keeps each one argument.
std::string document_opener_script(std::string_view helper);
std::string document_desktop_entry(std::string_view opener);
std::string document_mime_package();

// Compiles the MIME packages below the data home where the tool is installed.
void refresh_mime_database(const DocumentHandlerFiles& files);

}  // namespace zarnu::host
