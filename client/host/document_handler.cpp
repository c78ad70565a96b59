/*
 * Works out where the files that tie launch documents to the helper belong and builds their texts,
 * but writes none of them. An opened document leads from its MIME type to the desktop entry, then
 * to the shell script, which passes the paths on in an environment variable. The entry and the
 * package share one MIME type name and must agree on it. The database refresh only helps once the
 * package is on disk.
 */
#include "host/document_handler.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/launch_document_requests.hpp"

extern char** environ;

namespace zarnu::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* mime_type = "application/x-zarnu-launch";
constexpr const char* mime_database_tool = "/usr/bin/update-mime-database";

// Single quotes keep everything literal except the quote itself, so each one closes the string,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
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
        // A lone percent sign would start a field code in an Exec key, so 50% is written as 50%%.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The desktop undoes string escapes before it splits the arguments, so each backslash from the
    // first pass is doubled: $ becomes \$ and then \\$.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

std::optional<DocumentHandlerFiles> locate_document_handler_files(const fs::path& xdg_data_home, const fs::path& home) {
    fs::path data_home = xdg_data_home;
    if (!data_home.has_root_directory()) {
        if (!home.has_root_directory()) return std::nullopt;
        data_home = home / ".local" / "share";
    }
    data_home = data_home.lexically_normal();
    return DocumentHandlerFiles{data_home / "zarnu" / "zarnu-launch-opener",
                                data_home / "applications" / "zarnu-launch-document.desktop",
                                data_home / "mime" / "packages" / "zarnu-launch.xml"};
}

std::string document_opener_script(std::string_view helper) {
    const std::string count = std::to_string(launch_documents_count);
    const std::string bound = std::to_string(launch_documents_bound);
    // The script refuses an empty path or one holding a line feed, since the feed separates paths
    // in the variable. The byte count includes those feeds, so /a and /b count as 6, and a total
    // equal to a limit still passes. The limits are written in as numbers, so a script already on
    // disk keeps its old ones.
    return "#!/bin/sh\n"
           "# Hands the launch documents the desktop opened to the Zarnu launch-document\n"
           "# helper, which takes no arguments: their paths go in " +
           std::string(launch_documents_variable) +
           ",\n"
           "# each followed by a line feed.\n"
           "helper=" +
           shell_quoted(helper) +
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

// Naming /bin/sh in front means the script needs no execute permission. %F stays outside the
// quotes so that the desktop replaces it with one argument per file.
std::string document_desktop_entry(std::string_view opener) {
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Zarnu\n"
                       "Comment=Opens Zarnu launch documents\n"
                       "Exec=/bin/sh ") +
           exec_argument(opener) +
           " %F\n"
           "MimeType=" +
           mime_type +
           ";\n"
           "NoDisplay=true\n"
           "Terminal=false\n";
}

std::string document_mime_package() {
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
void refresh_mime_database(const DocumentHandlerFiles& files) {
    if (::access(mime_database_tool, X_OK) != 0) return;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    for (int stream = 0; stream <= 2; ++stream)
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    // Going up twice from mime/packages/zarnu-launch.xml gives mime, the folder the tool expects.
    // The string must outlive the spawn, since the argument list points into it.
    std::string folder = files.mime_package.parent_path().parent_path().native();
    char* arguments[] = {const_cast<char*>("update-mime-database"), folder.data(), nullptr};
    pid_t child = -1;
    int started = posix_spawn(&child, mime_database_tool, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return;
    int status = 0;
    // Waiting reaps the child, and a signal only restarts the wait; the exit status is dropped, so
    // a failed refresh goes unreported.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace zarnu::host
