/*
 * Joins document paths into one value of terminated lines and splits such a value again. Both
 * directions apply the same rules, so a value that encodes also decodes to the same paths in the
 * same order.
 */
#include "host/launch_document_requests.hpp"

#include "domain/error.hpp"

namespace zarnu::host {

namespace {

void require_well_formed(bool ok) { require(ok, "shortcut_document", "Launch-document requests are malformed"); }

void require_within_bounds(bool ok) {
    require(ok, "shortcut_document", "Too many launch documents were opened at once");
}

}  // namespace

std::string encode_launch_documents(const std::vector<std::string>& paths) {
    require_within_bounds(paths.size() <= launch_documents_count);
    std::string value;
    for (const std::string& path : paths) {
        require_well_formed(!path.empty() && path.find('\0') == std::string::npos &&
                            path.find('\n') == std::string::npos);
        // The 1 counts the line feed, so a lone path can have at most 65535 bytes.
        require_within_bounds(value.size() + path.size() + 1 <= launch_documents_bound);
        value += path;
        value += '\n';
    }
    return value;
}

std::vector<std::string> decode_launch_documents(std::string_view value) {
    require_within_bounds(value.size() <= launch_documents_bound);
    require_well_formed(value.find('\0') == std::string_view::npos && (value.empty() || value.back() == '\n'));
    std::vector<std::string> paths;
    while (!value.empty()) {
        // Cannot miss: the value was checked to end in a line feed, and each round removes up to
        // and including one.
        std::size_t end = value.find('\n');
        // An end of 0 is an empty path, as in the second line of "a\n\n".
        require_well_formed(end != 0);
        require_within_bounds(paths.size() < launch_documents_count);
        paths.emplace_back(value.substr(0, end));
        value.remove_prefix(end + 1);
    }
    return paths;
}

}  // namespace zarnu::host
