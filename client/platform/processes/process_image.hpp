#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu {

// The arguments after the program name, at most 256 of them and 131072 bytes in all.
std::vector<std::string> process_arguments(int argc, const char* const* argv);

// The value of an environment variable of at most `bound` bytes (1 to
// 131072); unset and empty variables both read as empty text.
std::string process_environment(std::string_view key, std::uint64_t bound);

// The absolute, weakly canonical path of the running executable image.
std::filesystem::path current_executable_path();

// Turn this process into `executable`, run in `directory` with the overrides
// added to the inherited environment. They return only by throwing; the
// first drops inherited loader variables ("LD_", "DYLD_"), the second keeps them.
[[noreturn]] void replace_process(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments,
                                  const std::filesystem::path& directory,
                                  const std::map<std::string, std::string>& environment);
[[noreturn]] void exec_process(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments,
                               const std::filesystem::path& directory,
                               const std::map<std::string, std::string>& environment);

// Asks the desktop to show a folder and returns once its opener succeeded.
void open_directory(const std::filesystem::path& path);

// The calling process's environment entries as a child or a replacement
// image inherits them: entries without "=", the interrupt channel, names that
// an override sets and, with `drop_loader`, loader variables are left out.
std::vector<std::string> inherited_environment(const std::map<std::string, std::string>& overrides,
                                               bool drop_loader);

}  // namespace zarnu
