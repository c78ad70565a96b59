/*
 * Converts path text, resolves the links that belong to the system, and checks relative names
 * before they are joined to a root. Resolution works in whole passes: each follows at most one
 * system link and hands back a new spelling to walk from the root, until a pass finds none.
 * Joining validates the text alone first, then looks on disk for links, component by component.
 * Refusals go through `require` with a code such as "unsafe_path".
 */
#include "platform/paths/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "domain/error.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr int max_system_links = 16;

// A link counts as the system's own only when neither it nor its folder could
// have been made or replaced by anyone but the superuser.
bool is_system_link(const fs::path& folder, const struct stat& link_status) {
    if (!S_ISLNK(link_status.st_mode) || link_status.st_uid != 0) return false;
    struct stat folder_status {};
    if (::stat(folder.c_str(), &folder_status) != 0) return false;
    // The mask 022 holds the write bits of group and others: a superuser's folder of mode 0755
    // passes, one of 0775 does not.
    return folder_status.st_uid == 0 && (folder_status.st_mode & 022) == 0;
}

fs::path read_system_link(const fs::path& link) {
    std::array<char, 4095> buffer{};
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    require(length > 0, "unsafe_path", "Cannot read a system link");
    // readlink writes no terminating NUL, so the returned length alone marks the end of the text.
    return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

bool is_portable_byte_forbidden(unsigned char byte) {
    switch (byte) {
    case '<': case '>': case '"': case '|': case '?': case '*': return true;
    default: return byte < 0x20;
    }
}

bool is_reserved_stem(std::string_view component) {
    // Only the part before the first dot counts: "nul.tar.gz" gives "NUL" and is refused.
    std::string stem(component.substr(0, component.find('.')));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    // COM1 to COM9 and LPT1 to LPT9 are refused, while "COM0" and "COM10" pass.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

void validate_component(std::string_view component, bool portable) {
    require(!component.empty() && component != "." && component != ".." && component.size() <= 255 &&
                component.find(':') == std::string_view::npos,
            "unsafe_path", "Path contains an unsafe component");
    if (!portable) return;
    bool portable_bytes = component.back() != ' ' && component.back() != '.';
    for (char c : component) portable_bytes = portable_bytes && !is_portable_byte_forbidden(static_cast<unsigned char>(c));
    require(portable_bytes, "unsafe_path", "Path is not portable across supported platforms");
    require(!is_reserved_stem(component), "unsafe_path", "Path uses a reserved platform name");
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
    require(text.find('\0') == std::string_view::npos, "unsafe_path", "Native path contains a NUL byte");
    return fs::path(std::string(text));
}

std::uint64_t native_length(std::string_view text) { return path_from_utf8(text).native().size(); }

std::string path_utf8(const fs::path& path) { return path.native(); }

void require_path_room(const fs::path&, const fs::path&, std::uint64_t) {}

namespace {

// One pass over the components; answers the next spelling to walk when a
// system link was followed, or nothing when `current` is resolved as `result`.
std::optional<fs::path> follow_first_system_link(const fs::path& current, fs::path& result, int& resolved) {
    result = current.root_path();
    const fs::path rest = current.relative_path();
    for (auto component = rest.begin(); component != rest.end(); ++component) {
        fs::path candidate = result / *component;
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0) {
            // From the first component that cannot be looked at, the rest is appended unchanged,
            // so a path that does not exist yet still resolves.
            for (auto remaining = component; remaining != rest.end(); ++remaining) result /= *remaining;
            return std::nullopt;
        }
        if (is_system_link(result, status)) {
            // The count runs across all passes, so links that lead back to each other end in a
            // refusal instead of an endless loop.
            require(++resolved <= max_system_links, "unsafe_path", "Too many system links in a path");
            fs::path target = read_system_link(candidate);
            // A relative target starts at the folder holding the link: with /var pointing to
            // "private/var", /var/x becomes /private/var/x. The walk then restarts from the root,
            // since the target may itself pass through links.
            fs::path next = target.has_root_directory() ? target : result / target;
            for (auto remaining = std::next(component); remaining != rest.end(); ++remaining) next /= *remaining;
            return next.lexically_normal();
        }
        result = candidate;
    }
    return std::nullopt;
}

}  // namespace

fs::path resolve_system_links(const fs::path& path) {
    // Dots are removed from the text before any link is read, so "link/.." cancels out without the
    // link being followed.
    fs::path current = fs::absolute(path).lexically_normal();
    fs::path result;
    int resolved = 0;
    while (auto next = follow_first_system_link(current, result, resolved)) current = *next;
    return result;
}

fs::path user_data_root() {
    const char* home = std::getenv("HOME");
    require(home != nullptr && home[0] == '/', "user_path", "HOME must identify an absolute user directory");
    return fs::path(home) / "Library/Application Support/Zarnu";
}

void validate_relative_path(std::string_view text, bool portable) {
    require(!text.empty() && text.size() <= 4096 && text.front() != '/' &&
                text.find('\\') == std::string_view::npos && text.find('\0') == std::string_view::npos,
            "unsafe_path", "Path must be a safe relative path");
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        // A doubled separator, as in "a//b", gives an empty component here, which is refused.
        validate_component(text.substr(start, slash == std::string_view::npos ? text.npos : slash - start), portable);
        if (slash == std::string_view::npos) return;
        require(slash + 1 < text.size(), "unsafe_path", "Trailing path separator is not allowed");
        start = slash + 1;
    }
}

fs::path safe_join(const fs::path& root, std::string_view text, bool portable) {
    validate_relative_path(text, portable);
    fs::path result = root;
    for (const auto& component : fs::path(std::string(text))) {
        result /= component;
        // Each prefix below root is checked as it grows; root itself is not. A component that does
        // not exist is no link, so paths still to be created pass.
        require(!fs::is_symlink(fs::symlink_status(result)), "unsafe_path", "Managed path contains a symbolic link");
    }
    return result;
}

}  // namespace zarnu
