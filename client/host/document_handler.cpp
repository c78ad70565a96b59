#include "host/document_handler.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/launch_document_requests.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process_image.hpp"
#include "platform/shortcut_text.hpp"

extern char** environ;

namespace zarnu::host {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t environment_bound = 8192;
constexpr const char* mime_type = "application/x-zarnu-launch";
constexpr const char* mime_database_tool = "/usr/bin/update-mime-database";

// A path that goes into a desktop entry or a shell script must be UTF-8
// without control bytes, so that quoting alone keeps it one argument.
bool is_usable_path(const fs::path& path) {
    return path.has_root_directory() && path == path.lexically_normal() && is_plain_shortcut_text(path_utf8(path));
}

std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// A quoted argument of an Exec key, then escaped once more as a string value.
std::string exec_argument(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string opener_script(const fs::path& helper) {
    const std::string count = std::to_string(launch_documents_count);
    const std::string bound = std::to_string(launch_documents_bound);
    return "#!/bin/sh\n"
           "# Hands the launch documents the desktop opened to the Zarnu launch-document\n"
           "# helper, which takes no arguments: their paths go in " +
           std::string(launch_documents_variable) +
           ",\n"
           "# each followed by a line feed.\n"
           "helper=" +
           shell_quoted(path_utf8(helper)) +
           "\n"
           "nl='\n"
           "'\n"
           "documents=\n"
           "count=0\n"
           "for document in \"$@\"; do\n"
           "    case $document in\n"
           "    '' | *\"$nl\"*)\n"
           "        echo 'Zarnu cannot open a launch document whose path is empty or holds a line break.' >&2\n"
           "        exit 2 ;;\n"
           "    esac\n"
           "    documents=$documents$document$nl\n"
           "    count=$((count + 1))\n"
           "done\n"
           "if [ \"$count\" -gt " +
           count + " ] || [ \"$(printf %s \"$documents\" | wc -c)\" -gt " + bound +
           " ]; then\n"
           "    echo 'Too many launch documents were opened at once.' >&2\n"
           "    exit 2\n"
           "fi\n" +
           std::string(launch_documents_variable) + "=$documents\n" + "export " +
           std::string(launch_documents_variable) + "\nexec \"$helper\"\n";
}

std::string desktop_entry(const fs::path& opener) {
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Zarnu\n"
                       "Comment=Opens Zarnu launch documents\n"
                       "Exec=/bin/sh ") +
           exec_argument(path_utf8(opener)) +
           " %F\n"
           "MimeType=" +
           mime_type +
           ";\n"
           "NoDisplay=true\n"
           "Terminal=false\n";
}

std::string mime_package() {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                       "  <mime-type type=\"") +
           mime_type +
           "\">\n"
           "    <comment>Zarnu launch document</comment>\n"
           "    <sub-class-of type=\"application/json\"/>\n"
           "    <glob pattern=\"*.zarnu-launch\"/>\n"
           "  </mime-type>\n"
           "</mime-info>\n";
}

// The desktop reads compiled MIME data, not the packages; without the tool the
// type becomes known at the desktop's next refresh, as a package normally does.
void refresh_mime_database(const fs::path& mime_folder) {
    if (::access(mime_database_tool, X_OK) != 0) return;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    for (int stream = 0; stream <= 2; ++stream)
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    std::string folder = mime_folder.native();
    char* arguments[] = {const_cast<char*>("update-mime-database"), folder.data(), nullptr};
    pid_t child = -1;
    int started = posix_spawn(&child, mime_database_tool, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<DocumentHandlerFiles> document_handler_files() {
    fs::path data_home = path_from_utf8(process_environment("XDG_DATA_HOME", environment_bound));
    if (!data_home.has_root_directory()) {
        fs::path home = path_from_utf8(process_environment("HOME", environment_bound));
        if (!home.has_root_directory()) return std::nullopt;
        data_home = home / ".local" / "share";
    }
    data_home = data_home.lexically_normal();
    return DocumentHandlerFiles{data_home / "zarnu" / "zarnu-launch-opener",
                                data_home / "applications" / "zarnu-launch-document.desktop",
                                data_home / "mime" / "packages" / "zarnu-launch.xml"};
}

bool register_document_handler(const fs::path& helper) {
    std::optional<DocumentHandlerFiles> files = document_handler_files();
    if (!files || !is_usable_path(helper) || !is_usable_path(files->opener) ||
        !is_usable_path(files->desktop_entry) || !is_usable_path(files->mime_package))
        return false;
    // The entry is written last, so it never names an opener that is not there.
    atomic_write(files->opener, opener_script(helper));
    atomic_write(files->mime_package, mime_package());
    refresh_mime_database(files->mime_package.parent_path().parent_path());
    atomic_write(files->desktop_entry, desktop_entry(files->opener));
    return true;
}

}  // namespace zarnu::host
