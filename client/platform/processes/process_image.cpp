/*
 * Covers how a program is started and what it is given: it reads arguments and environment values
 * within byte limits, replaces the running process with another image, and opens a folder through
 * a helper program. Replacement checks its inputs first, then builds the argument and environment
 * texts, and only then changes folder and calls execve, so a refused input leaves the process
 * untouched. The inherited environment is filtered in one place, which drops the interrupt channel
 * variable and names the caller overrides.
 */
#include "platform/processes/process_image.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "domain/error.hpp"
#include "host/directory_opener.hpp"
#include "host/running_image.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/interrupts.hpp"

extern char** environ;

namespace zarnu {

namespace fs = std::filesystem;

namespace {

// Shared by all arguments after the program name, not granted to each one.
constexpr std::uint64_t argument_budget = 131072;
constexpr std::uint64_t environment_bound_limit = 131072;
constexpr std::size_t image_path_buffer = 32768;

// Reads at most bound + 1 bytes, so a text without its NUL in reach is
// refused without running past the bound.
std::string bounded_bytes(const char* text, std::uint64_t bound, const std::string& code) {
    require(text != nullptr, code, "Native process text is missing");
    // With a bound of 10, a text of 10 bytes gives 10 and passes, while a longer one gives 11 and
    // is refused.
    std::size_t length = strnlen(text, static_cast<std::size_t>(bound) + 1);
    require(length <= bound, code, "Native process text exceeds its byte bound");
    return std::string(text, length);
}

// Accepts 1 to 128 ASCII letters, digits and underscores; a leading digit is allowed.
bool valid_environment_key(std::string_view key) {
    if (key.empty() || key.size() > 128) return false;
    for (unsigned char c : key) {
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_') return false;
    }
    return true;
}

bool loader_variable(std::string_view name) { return name.starts_with("LD_") || name.starts_with("DYLD_"); }

// The pointers refer to the strings' own buffers, so the vector must outlive the result and must
// not change meanwhile. The closing null marks the end for execve and posix_spawn.
std::vector<char*> pointer_array(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Never returns: on success the new image takes over under the same pid, and every other path
// throws.
[[noreturn]] void replace_image(const fs::path& executable, const std::vector<std::string>& arguments,
                                const fs::path& directory, const std::map<std::string, std::string>& environment,
                                bool drop_loader) {
    std::error_code ignored;
    // symlink_status does not follow a final link, so a link to a program or folder is refused. A
    // missing path is refused here too, as the error code overload reports a file type instead of
    // throwing.
    require(executable.has_root_directory() && fs::is_regular_file(fs::symlink_status(executable, ignored)) &&
                directory.has_root_directory() && fs::is_directory(fs::symlink_status(directory, ignored)),
            "process_start", "Replacement image or directory is unavailable");
    require(arguments.size() <= 64, "argument_limit", "Too many replacement arguments");

    std::vector<std::string> argument_texts{executable.string()};
    std::uint64_t total = 0;
    for (const auto& argument : arguments) {
        // An embedded NUL would silently cut the argument short in the new image.
        require(argument.find('\0') == std::string::npos && argument.size() <= 4096, "argument_limit",
                "Invalid maintenance argument");
        argument_texts.push_back(argument);
        total += argument.size();
    }
    // A separate limit from the one on each argument: eight of 4096 bytes reach 32768 exactly, and
    // any further non-empty one fails. The executable's path is not counted.
    require(total <= 32768, "argument_limit", "Maintenance arguments exceed their bound");

    std::vector<std::string> environment_texts = inherited_environment(environment, drop_loader);
    for (const auto& [name, value] : environment) {
        // An equals sign would move the split: name "A=B" with value "C" becomes "A=B=C", which
        // reads as A holding "B=C".
        require(!name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
                    value.find('\0') == std::string::npos,
                "argument_encoding", "Invalid maintenance environment");
        require(name != launcher_interrupt_reader_environment, "process_control",
                "Maintenance cannot inherit launcher interrupt authority");
        // Cannot create a duplicate, because inherited entries with this name were already left
        // out.
        environment_texts.push_back(name + "=" + value);
    }

    // Built only once both text vectors are complete; a later push_back could move the strings and
    // leave these pointers dangling.
    std::vector<char*> argument_vector = pointer_array(argument_texts);
    std::vector<char*> environment_vector = pointer_array(environment_texts);

    fs::path previous_directory = fs::current_path();
    require(chdir(directory.c_str()) == 0, "process_start", "Cannot enter the external maintenance runtime");
    execve(executable.c_str(), argument_vector.data(), environment_vector.data());
    // execve comes back only on failure, and its error is saved before the next chdir can
    // overwrite errno.
    int error = errno;
    // The process stays itself: give it back the folder it was working in.
    [[maybe_unused]] int restored = chdir(previous_directory.c_str());
    throw Error("process_start", "Cannot replace this process (native error " + std::to_string(error) + ")");
}

}  // namespace

std::vector<std::string> process_arguments(int argc, const char* const* argv) {
    require(argc > 0 && argv != nullptr, "argument_encoding", "Native command arguments are missing");
    // The count includes the program name, so at most 256 arguments are returned.
    require(argc <= 257, "argument_limit", "Too many native command arguments");
    std::vector<std::string> arguments;
    std::uint64_t budget = argument_budget;
    for (int index = 1; index < argc; ++index) {
        arguments.push_back(bounded_bytes(argv[index], budget, "argument_limit"));
        // After a first argument of 100 bytes, 130972 remain for the rest; terminating NULs are
        // not charged.
        budget -= arguments.back().size();
    }
    return arguments;
}

std::string process_environment(std::string_view key, std::uint64_t bound) {
    require(valid_environment_key(key), "environment_key", "Native environment key is invalid");
    require(bound >= 1 && bound <= environment_bound_limit, "environment_limit", "Native environment bound is invalid");
    std::string name(key);
    const char* value = getenv(name.c_str());
    // An unset variable and an empty one look the same to the caller.
    if (value == nullptr) return {};
    return bounded_bytes(value, bound, "environment_limit");
}

fs::path current_executable_path() {
    // The macOS call needs room for the terminating NUL inside the buffer.
    std::optional<std::string> text = host::running_image_path(image_path_buffer - 1);
    require(text.has_value(), "launcher_identity", "Cannot identify this native executable within its path bound");
    return fs::weakly_canonical(fs::absolute(path_from_utf8(*text)));
}

void replace_process(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& directory,
                     const std::map<std::string, std::string>& environment) {
    // Drops only inherited loader variables; one named in `environment` is still passed on.
    replace_image(executable, arguments, directory, environment, true);
}

void exec_process(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& directory,
                  const std::map<std::string, std::string>& environment) {
    replace_image(executable, arguments, directory, environment, false);
}

void open_directory(const fs::path& path) {
    require(path.has_root_directory() && posix_files::plain_folder(path), "location_unavailable",
            "Local directory is unavailable");

    std::optional<std::string> opener = host::directory_opener();
    require(opener.has_value(), "desktop_unavailable", "No native directory opener is available");
    // The folder is a single argument and no shell is involved, so spaces in the path need no
    // quoting.
    std::vector<std::string> argument_texts{*opener, path.string()};
    std::vector<char*> argument_vector = pointer_array(argument_texts);

    posix_spawn_file_actions_t actions;
    require(posix_spawn_file_actions_init(&actions) == 0, "desktop_unavailable",
            "Cannot initialize native directory opening");
    // The opener's chatter belongs on standard error, never on our output.
    pid_t pid = -1;
    // These calls return their error number directly, so one variable carries the first failure
    // past the cleanup below to the check after it.
    int result = posix_spawn_file_actions_adddup2(&actions, 2, 1);
    if (result == 0) result = posix_spawn(&pid, opener->c_str(), &actions, nullptr, argument_vector.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    require(result == 0, "desktop_unavailable", "No native directory opener is available");

    int status = 0;
    pid_t waited;
    // Blocks until the opener exits, which also reaps it; a signal merely restarts the wait.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    require(waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "desktop_unavailable",
            "Native directory opening failed");
}

std::vector<std::string> inherited_environment(const std::map<std::string, std::string>& overrides,
                                               bool drop_loader) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splits at the first equals sign: "A=b=c" has the name "A", and the whole entry is kept
        // unchanged. An entry without one is dropped.
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name(text.substr(0, equals));
        // An interrupt channel is private to the child it was made for.
        if (name == launcher_interrupt_reader_environment || overrides.count(name) != 0 ||
            (drop_loader && loader_variable(name)))
            continue;
        entries.emplace_back(text);
    }
    return entries;
}

}  // namespace zarnu
