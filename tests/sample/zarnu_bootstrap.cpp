// A native bootstrap built on the launch logic, for the tests and the sample
// run. It does what an installed bootstrap does at its start: applies a
// pending self-update (or, run as an update's start check, ends there), takes
// the lifetime lock for its own image, reads its own options, hands the rest
// of its command line to run_launcher_bootstrap and exits with its status.
//
//   zarnu-bootstrap [--data-dir DATA] (--gui | --cli) [--startup-limit MS] [--settle-period MS] [--game GAME]
//                   [ARGUMENTS...]
//
// Its options come first, each once; the first other word, or an option
// given again, begins the arguments. The helper's "--game GAME" becomes
// "--launch GAME" before them, the only game form the launch logic knows.
// "--settle-period" shortens a candidate's settle period for the tests. The
// data folder defaults to the user's. A failure's sentence goes to
// standard error and the status is 1.
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/self_update/bootstrap_update.hpp"
#include "app/launching/launcher_bootstrap.hpp"
#include "app/self_update/bootstrap_lifetime.hpp"
#include "domain/crypto.hpp"
#include "loaded_libraries.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"

namespace {

// Long enough for a launcher that loads much, short enough that a broken
// candidate does not keep the player waiting for the working version.
constexpr long long default_startup_limit_ms = 10000;

struct Options {
    std::optional<std::string> data_dir;
    std::string interface;
    long long startup_limit_ms = default_startup_limit_ms;
    long long settle_period_ms = zarnu::candidate_settle_period.count();
    std::vector<std::string> arguments;
};

long long milliseconds(const std::string& text) {
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size())
        throw std::invalid_argument("A time limit must be a whole number of milliseconds");
    return value;
}

Options read_options(int argc, char** argv) {
    Options options;
    std::optional<std::string> game;
    std::set<std::string> seen;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string word = argv[index];
        const bool takes_value =
            word == "--data-dir" || word == "--startup-limit" || word == "--settle-period" || word == "--game";
        const bool flag = word == "--gui" || word == "--cli";
        const std::string option = flag ? "interface" : word;
        if ((!takes_value && !flag) || seen.contains(option)) break;
        seen.insert(option);
        if (flag) {
            options.interface = word.substr(2);
            continue;
        }
        if (index + 1 >= argc) throw std::invalid_argument("Option " + word + " needs a value");
        const std::string value = argv[++index];
        if (word == "--data-dir") options.data_dir = value;
        if (word == "--startup-limit") options.startup_limit_ms = milliseconds(value);
        if (word == "--settle-period") options.settle_period_ms = milliseconds(value);
        if (word == "--game") game = value;
    }
    if (game) options.arguments = {"--launch", *game};
    options.arguments.insert(options.arguments.end(), argv + index, argv + argc);
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        zarnu::initialize_client_runtime();
        zarnu::sample::leave_memory_map("bootstrap");
        // Read once: an applied update or the launch logic may replace this
        // image, after which its name no longer reads back.
        const auto image = zarnu::current_executable_path();
        zarnu::apply_pending_bootstrap_update(image);
        auto lifetime = zarnu::bootstrap_lifetime(image);
        const Options options = read_options(argc, argv);
        const auto data = options.data_dir ? zarnu::path_from_utf8(*options.data_dir) : zarnu::user_data_root();
        return zarnu::run_launcher_bootstrap(data, options.interface, options.arguments,
                                             std::chrono::milliseconds(options.startup_limit_ms), &lifetime,
                                             std::chrono::milliseconds(options.settle_period_ms));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
}
