#pragma once

// Setup callbacks for the installer's and the uninstaller's tests: they keep
// every progress report and count how often `cancelled` was asked.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data_folder/native_install.hpp"

namespace zarnu::testing {

struct SetupReport {
    std::string phase;
    std::uint64_t done;
    std::uint64_t total;
    bool operator==(const SetupReport&) const = default;
};

// `answer` is what `cancelled` says; it may be replaced between calls.
struct RecordingCallbacks {
    std::vector<SetupReport> reports;
    std::atomic<int> asked{0};
    std::function<bool()> answer = [] { return false; };
    NativeSetupCallbacks callbacks{
        [this](std::string_view phase, std::uint64_t done, std::uint64_t total) {
            reports.push_back({std::string(phase), done, total});
        },
        [this] {
            ++asked;
            return answer();
        },
    };
};

}  // namespace zarnu::testing
