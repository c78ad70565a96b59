// zarnu-shortcut: the desktop runs it when the user opens a ".zarnu-launch"
// document. For every document it checks the document and the data folder the
// document names, then starts its own neighbouring stable bootstrap for that
// folder (never a program the document names), watches what it started and
// reports failures in a message box.
//
// On this build the desktop's open-document requests arrive through the
// registered opener in one environment variable; they are queued as the drop
// events the window system would deliver on macOS.

#include <SDL3/SDL.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/self_update/bootstrap_update.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/self_update/bootstrap_lifetime.hpp"
#include "app/store/launcher_store.hpp"
#include "bootstrap/failure_box.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "platform/desktop/launch_document_intake.hpp"
#include "platform/desktop/macos_launch_document.hpp"
#include "platform/files/files.hpp"
#include "platform/files/macos_paths.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/child_process.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_image.hpp"
#include "platform/processes/process_notifications.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t job_slot_count = 16;
constexpr std::size_t document_path_bound = 4096;
constexpr std::uint64_t document_bound = 32768;
constexpr auto first_document_limit = std::chrono::seconds(5);
constexpr Sint32 waiting_poll_ms = 100;
constexpr Sint32 unwatched_poll_ms = 1000;
constexpr Sint32 no_timeout = -1;
constexpr const char* launch_failure =
    "Zarnu could not complete this shortcut launch. Open Zarnu to inspect the game and operation history.";

// One started bootstrap. The identity is recorded before the child may run,
// so the watcher can never be handed a process that already became another.
struct Job {
    std::unique_ptr<ChildProcess> child;
    json identity;
};

using JobSlots = std::array<std::unique_ptr<Job>, job_slot_count>;

// The helper's shared hold on its installation's lifetime lock. A box waits
// on a person who may never come, so the hold is given up before any box is
// shown, and taken again before the next bootstrap starts: an unattended box
// never keeps an update from the installation.
class Lifetime {
public:
    Lifetime(std::filesystem::path image, std::unique_ptr<NativeFileLock> lock)
        : image_(std::move(image)), lock_(std::move(lock)), held_(true) {}

    void release() {
        lock_.reset();
        held_ = false;
    }

    void take_again() {
        if (held_) return;
        lock_ = bootstrap_lifetime(image_);
        held_ = true;
    }

private:
    std::filesystem::path image_;
    std::unique_ptr<NativeFileLock> lock_;
    bool held_;
};

// Thrown when the window system asks the helper to quit (the desktop, the end
// of the session, SIGTERM), wherever the helper is: not a failure of its own,
// so no box follows, and what it started keeps running.
struct QuitRequested {};

// A document refused with words meant for whoever looks into it rather than
// for the person who opened it: the box says the sentence, standard error
// also keeps the detail.
struct DocumentRefusal : std::runtime_error {
    DocumentRefusal(const std::string& sentence, std::string detail)
        : std::runtime_error(sentence), detail(std::move(detail)) {}
    std::string detail;
};

constexpr const char* invalid_document = "This launch document is not valid. Make its shortcut again from Zarnu.";

void show(std::string_view text, Lifetime& lifetime, std::string_view detail = {}) {
    lifetime.release();
    if (show_failure(text, detail) == BoxEnd::quit_requested) throw QuitRequested{};
}

// The JSON reader refuses a text that is not JSON in the reader's own words
// (a grammar and a byte position); the document's own checks speak sentences.
DesktopShortcut read_document(const std::string& text) {
    try {
        return parse_macos_launch_document(text);
    } catch (const Error& refused) {
        if (refused.code != "invalid_json") throw;
        throw DocumentRefusal(invalid_document, refused.what());
    }
}

// The documents stay alive in the caller until the events are handled: a
// queued event carries only a pointer to its text.
void queue_documents(const std::vector<std::string>& documents) {
    for (const std::string& document : documents) {
        SDL_Event event;
        SDL_zero(event);
        event.type = SDL_EVENT_DROP_FILE;
        event.drop.data = document.c_str();
        require(SDL_PushEvent(&event), "shortcut_events", "Cannot queue the opened launch documents");
    }
}

// The helper only ever starts the bootstrap that shares its installed "bin"
// folder, so its own bundle path is the only thing it trusts.
fs::path stable_bootstrap(const fs::path& image) {
    const fs::path macos = image.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    require(image.filename() == "zarnu-shortcut" && macos.filename() == "MacOS" && contents.filename() == "Contents" &&
                bundle.filename() == "ZarnuShortcut.app",
            "shortcut_bootstrap", "Launch-document handler needs its installed app bundle");
    const fs::path bin = bundle.parent_path();
    require(bin.filename() == "bin", "shortcut_bootstrap", "The signed helper needs its stable bootstrap directory");
    const fs::path bootstrap = bin / "zarnu-bootstrap";
    std::error_code unreadable;
    require(fs::symlink_status(bootstrap, unreadable).type() == fs::file_type::regular, "shortcut_bootstrap",
            "The signed helper's stable bootstrap is missing");
    // Only proves that the bootstrap lies on a volume with stable path keys.
    (void)macos_paths::path_key(bootstrap);
    require_complete_native_install_image(bootstrap);
    return bootstrap;
}

void launch_document(const char* name, const fs::path& bootstrap, JobSlots& slots, Lifetime& lifetime) {
    require(name != nullptr, "shortcut_document", "No launch document was supplied");
    const std::size_t length = ::strnlen(name, document_path_bound + 1);
    require(length >= 1 && length <= document_path_bound, "shortcut_path", "Launch-document path exceeds its bound");
    const fs::path path = path_from_utf8(std::string(name, length));
    require(path.has_root_directory() && path == path.lexically_normal() &&
                path.extension().native() == ".zarnu-launch",
            "shortcut_path", "Choose an ordinary Zarnu launch document");
    (void)macos_paths::path_key(path);
    // A document anyone else could have written might send the helper into a
    // folder of their choosing; it must be the user's own private file.
    posix_files::require_private_path(path, false);
    const DesktopShortcut document = read_document(read_file(path, document_bound));
    (void)macos_paths::directory_key(document.data_root);
    require_complete_native_install(document.data_root);
    const LauncherStoreRecord status = LauncherStore::existing(document.data_root)->status();
    require(status.installed() || status.candidate, "launcher_missing",
            "Install a verified launcher in this profile before opening its shortcut");

    const auto slot = std::find(slots.begin(), slots.end(), nullptr);
    require(slot != slots.end(), "busy", "Too many Zarnu shortcut launches are still running");
    // Given up for a box shown earlier: what starts now belongs to the
    // installation as it is, with no update underway.
    lifetime.take_again();
    // The document's own "bootstrap" is never used: only our neighbour starts.
    std::vector<std::string> arguments{"--data-dir", path_utf8(document.data_root), "--gui"};
    if (!document.game_id.empty()) {
        arguments.emplace_back("--game");
        arguments.push_back(document.game_id);
    }
    auto job = std::make_unique<Job>();
    Job& started = *job;
    job->child = std::make_unique<ChildProcess>(ChildOptions{
        .executable = bootstrap,
        .arguments = arguments,
        .directory = document.data_root,
        .environment_mode = ChildEnvironment::sanitized,
        .on_started = [&started](std::uint64_t pid) { started.identity = native_process_identity(pid); },
        .group = ChildGroup::own,
    });
    *slot = std::move(job);
}

// Reaps what ended, reports failed launches and hands the rest to the watcher.
// True while any started bootstrap still runs.
bool watch_pass(ProcessNotifications& watcher, JobSlots& slots, Lifetime& lifetime) {
    json identities = json::array();
    for (std::unique_ptr<Job>& slot : slots) {
        if (!slot) continue;
        if (const std::optional<std::int64_t> status = slot->child->poll()) {
            slot.reset();
            if (*status != 0) show(launch_failure, lifetime);
            continue;
        }
        identities.push_back(slot->identity);
    }
    watcher.update(identities);
    return std::any_of(slots.begin(), slots.end(), [](const std::unique_ptr<Job>& slot) { return slot != nullptr; });
}

int wait_for_documents(const fs::path& bootstrap, ProcessNotifications& watcher, JobSlots& slots,
                       const std::atomic<bool>& polling, Lifetime& lifetime) {
    const auto deadline = std::chrono::steady_clock::now() + first_document_limit;
    bool handled = false;
    bool launched = false;
    for (;;) {
        // Once something runs, the watcher wakes the loop; a broken watcher
        // leaves a slow poll so finished bootstraps are still reaped.
        const Sint32 timeout =
            !launched ? waiting_poll_ms : polling.load(std::memory_order_acquire) ? unwatched_poll_ms : no_timeout;
        SDL_Event event;
        SDL_zero(event);
        if (!SDL_WaitEventTimeout(&event, timeout)) {
            if (!launched) {
                require(std::chrono::steady_clock::now() < deadline, "shortcut_document", "No launch document arrived");
                continue;
            }
        } else if (event.type == SDL_EVENT_QUIT) {
            throw QuitRequested{};
        } else if (event.type == SDL_EVENT_DROP_FILE) {
            try {
                launch_document(event.drop.data, bootstrap, slots, lifetime);
                launched = true;
            } catch (const DocumentRefusal& refusal) {
                show(refusal.what(), lifetime, refusal.detail);
            } catch (const std::exception& failure) {
                show(failure.what(), lifetime);
            }
            handled = true;
        }
        const bool running = watch_pass(watcher, slots, lifetime);
        if (!running && handled && !SDL_HasEvent(SDL_EVENT_DROP_FILE)) return launched ? 0 : 1;
    }
}

// Everything after the window system is up; a failure here is shown in the
// box once the watcher is gone. Bootstraps still running keep running.
int run_helper(const std::vector<std::string>& documents, Lifetime& lifetime, const fs::path& image) {
    std::atomic<bool> polling{false};
    Uint32 event_type = 0;
    std::optional<ProcessNotifications> watcher;
    JobSlots slots;
    std::optional<std::string> failure;
    int status = 1;
    try {
        queue_documents(documents);
        const fs::path bootstrap = stable_bootstrap(image);
        event_type = SDL_RegisterEvents(1);
        require(event_type != 0, "shortcut_events", "Cannot register local bootstrap completion");
        watcher.emplace();
        watcher->start([&polling, &event_type](const std::string& notice) {
            if (!notice.empty()) polling.store(true, std::memory_order_release);
            SDL_Event wake;
            SDL_zero(wake);
            wake.type = event_type;
            if (!SDL_PushEvent(&wake)) polling.store(true, std::memory_order_release);
        });
        status = wait_for_documents(bootstrap, *watcher, slots, polling, lifetime);
    } catch (const QuitRequested&) {
        status = 1;
    } catch (const std::exception& caught) {
        failure = caught.what();
        status = 1;
    }
    if (watcher) watcher->stop();
    watcher.reset();
    for (std::unique_ptr<Job>& slot : slots) slot.reset();
    if (failure) {
        try {
            show(*failure, lifetime);
        } catch (const QuitRequested&) {
        }
    }
    return status;
}

}  // namespace
}  // namespace zarnu

int main(int argc, char**) {
    std::unique_ptr<zarnu::NativeFileLock> lifetime;
    std::filesystem::path image;
    std::vector<std::string> documents;
    try {
        zarnu::initialize_client_runtime();
        image = zarnu::current_executable_path();
        zarnu::require_complete_native_install_image(image);
        // Held from here, also for a wrong call: while it is held no update
        // can swap the files of the installation this helper runs from. Only
        // a box gives it up (Lifetime).
        lifetime = zarnu::bootstrap_lifetime(image);
    } catch (const std::exception& failure) {
        zarnu::report_failure_line(failure.what());
        return 1;
    }
    if (argc > 1) {
        zarnu::report_failure_line("Open a Zarnu launch document with this helper.");
        return 2;
    }
    try {
        documents = zarnu::take_launch_documents();
    } catch (const std::exception& failure) {
        zarnu::report_failure_line(failure.what());
        return 1;
    }
    SDL_SetHint(SDL_HINT_MAC_BACKGROUND_APP, "1");
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) {
        // No box can say it: no display, or one that does not answer.
        const char* why = SDL_GetError();
        zarnu::report_failure_line(std::string("The window system could not be started: ") +
                                   (why != nullptr && *why != '\0' ? why : "it gave no reason"));
        return 1;
    }
    zarnu::Lifetime held(image, std::move(lifetime));
    const int status = zarnu::run_helper(documents, held, image);
    SDL_Quit();
    return status;
}
