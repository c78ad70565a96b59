// The bootstrap's entry: checks what it was asked, answers what the console
// can answer without a launcher, and chooses between the candidate start and
// the direct start.

#include "app/launching/launcher_bootstrap.hpp"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_line/cli_entry.hpp"
#include "app/launching/bootstrap_launch.hpp"
#include "app/maintenance/maintenance_commands.hpp"
#include "app/maintenance/maintenance_preparation.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/store_candidate_start.hpp"
#include "domain/error.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds longest_startup_limit{30000};
constexpr char data_dir_misplaced[] = "Set the data directory on the native bootstrap, before forwarded arguments";

void write_standard_output(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The window launcher's data folder is the bootstrap's; one named again
// among its arguments would make the two disagree.
void refuse_window_data_dir(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--") return;
        require(argument != "--data-dir", "usage", data_dir_misplaced);
    }
}

// Answers a console command line the bootstrap handles itself (help, the
// shortcut commands) or hands it to the maintenance helper (uninstall); else
// fills in what the launcher is to be given. True when it answered.
bool handle_console_line(BootstrapLaunch& launch) {
    const CliEntry entry = parse_cli_entry(launch.arguments, launch.data_root, nullptr);
    require(!entry.data_dir_given, "usage", data_dir_misplaced);
    // An empty command line also counts as help, yet it starts the launcher.
    if (entry.help && !launch.arguments.empty()) {
        if (entry.json) {
            const nlohmann::json record = {{"kind", "help"}, {"schema_version", 1}, {"text", cli_help()}};
            write_standard_output(record.dump() + "\n");
        } else {
            write_standard_output(cli_help());
        }
        return true;
    }
    launch.forwarded = entry.arguments;
    if (entry.json) launch.forwarded.insert(launch.forwarded.begin(), "--json");

    const nlohmann::json result = native_maintenance_control(launch.data_root, entry.arguments, launch.interrupted);
    if (!result.is_null()) {
        write_standard_output(result.dump() + "\n");
        return true;
    }
    const std::vector<std::string> maintenance = maintenance_arguments(launch.forwarded, launch.data_root);
    if (!maintenance.empty())
        bootstrap_maintenance_handoff(launch.data_root, maintenance, launch.interrupted, entry.json);
    return false;
}

bool candidate_pending(const std::optional<LauncherStoreRecord>& selection) {
    return selection && (selection->attempt || selection->candidate);
}

int run_bootstrap(BootstrapLaunch& launch) {
    if (launch.interface == "cli") {
        launch.console = std::make_unique<ConsoleInterrupt>(false);
    } else {
        refuse_window_data_dir(launch.arguments);
    }
    launch.interrupted = [&launch] { return launch.console != nullptr && launch.console->requested(); };

    launch.forwarded = launch.arguments;
    if (launch.interface == "cli" && handle_console_line(launch)) return 0;

    launch.view = LauncherStore::for_launch(launch.data_root);
    const std::optional<LauncherStoreRecord> selection = launch.view->selection();
    if (candidate_pending(selection)) {
        if (const auto status = start_candidate_launcher(launch, selection)) return *status;
        return start_launcher_directly(launch, launch.view->selection());
    }
    return start_launcher_directly(launch, selection);
}

}  // namespace

int run_launcher_bootstrap(const fs::path& data_root, std::string_view interface,
                           const std::vector<std::string>& arguments, std::chrono::milliseconds startup_limit,
                           std::unique_ptr<NativeFileLock>* /*lifetime_lock: stays with the caller*/,
                           std::chrono::milliseconds settle_period) {
    interface_shape(interface);
    require(startup_limit.count() >= 1 && startup_limit <= longest_startup_limit, "launcher_health",
            "Launcher startup limit must be bounded to 30 seconds");
    require(settle_period.count() >= 1 && settle_period <= longest_startup_limit, "launcher_health",
            "Launcher settle period must be bounded to 30 seconds");

    // The console scope lives in `launch`, so it ends (restoring the previous
    // SIGINT action) however this call is left.
    BootstrapLaunch launch;
    launch.data_root = data_root;
    launch.interface = std::string(interface);
    launch.arguments = arguments;
    launch.startup_limit = startup_limit;
    launch.settle_period = settle_period;
    return run_bootstrap(launch);
}

}  // namespace zarnu
