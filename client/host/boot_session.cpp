#include "host/boot_session.hpp"

#include "host/proc_text.hpp"

namespace zarnu::host {

std::optional<std::string> boot_session_id() {
    // One byte beyond the longest accepted id and its newline tells a longer one apart.
    std::string text;
    if (read_proc_text("/proc/sys/kernel/random/boot_id", 129, text) != 0) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty() || text.size() > 127 || text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

}  // namespace zarnu::host
