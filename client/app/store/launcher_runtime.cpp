/*
 * Ties a running launcher or native helper to the stored version its image belongs to. For a
 * launcher, attach decides from the startup variables between an ordinary start and a candidate's,
 * and the constructor then takes the leases, checks the image and, for a candidate, writes the
 * acknowledgement. report_health comes later and needs those leases and an attempt the store
 * record still names. A null attempt_ marks an ordinary start throughout.
 */
#include "app/store/launcher_runtime.hpp"

#include <unistd.h>

#include <cstdlib>

#include "app/data_folder/launcher_identity.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/data_folder/managed_version.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_start_attempt.hpp"
#include "app/store/launcher_store_record.hpp"
#include "app/store/running_image_guards.hpp"
#include "app/store/store_candidate_start.hpp"
#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/interrupts.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t startup_variable_bound = 8192;

std::string startup_variable(const char* name) { return process_environment(name, startup_variable_bound); }

std::uint64_t own_pid() { return static_cast<std::uint64_t>(::getpid()); }

// Children started later must not inherit the authority to answer for the attempt.
void clear_startup_variables() {
    // These are the five variables attach reads; one added there belongs in this list too.
    for (const char* name : {startup_nonce_variable, startup_manifest_variable, startup_build_variable,
                             startup_interface_variable, startup_data_root_variable}) {
        require(::unsetenv(name) == 0, "launcher_health", "Cannot clear launcher startup authority");
    }
}

}  // namespace

std::unique_ptr<LauncherRuntime> LauncherRuntime::attach(std::string_view build_id, std::string_view interface,
                                                         const fs::path& data_root) {
    interface_shape(interface);
    validate_identifier(build_id);
    auto root = ordinary_root(data_root);
    const auto image = current_executable_path();
    reject_staged_image(image);

    const auto nonce = startup_variable(startup_nonce_variable);
    nlohmann::json reference;
    nlohmann::json attempt;
    // The nonce alone decides the kind of start: when it is empty, the other startup variables are
    // not read.
    if (nonce.empty()) {
        const auto version = managed_version(image);
        if (!version) return nullptr;
        // The digest comes from where the image lies, the build ID from the caller.
        reference = LauncherVersionReference{std::string(build_id), version->manifest_sha256}.to_json();
        // An ordinary start protects the store that holds its image, whatever
        // data folder it was asked to work on.
        root = version->root;
    } else {
        nonce_identity(nonce);
        const auto started_root = ordinary_root(path_from_utf8(startup_variable(startup_data_root_variable)));
        // All three must agree with what the caller passed. A process that was given "cli" as its
        // interface but finds another one in the variable is refused here, before any lease is
        // taken.
        const bool matches = startup_variable(startup_build_variable) == build_id &&
                             startup_variable(startup_interface_variable) == interface &&
                             same_file(started_root, root);
        require(matches, "launcher_health", "Launcher startup does not match this build, interface or data root");
        const LauncherVersionReference started{std::string(build_id), startup_variable(startup_manifest_variable)};
        // Its build ID was checked on the way in.
        hash_identity(started.manifest_sha256);
        reference = started.to_json();
        attempt = LauncherStartAttempt{std::string(nonce), started}.to_json();
    }
    // For an ordinary start the attempt is still null here, and the constructor branches on that.
    return std::make_unique<LauncherRuntime>(std::move(root), std::move(reference), std::move(attempt),
                                             std::string(interface));
}

LauncherRuntime::LauncherRuntime(fs::path root, nlohmann::json reference, nlohmann::json attempt,
                                 std::string interface)
    : root_(std::move(root)),
      reference_(std::move(reference)),
      attempt_(std::move(attempt)),
      interface_(std::move(interface)) {
    // A throw further down destroys the leases already taken instead of retaining them, because
    // the destructor runs only for a fully constructed object.
    const auto store = LauncherStore::for_launch(root_);
    // The startup lease first: the bootstrap probes it to learn that this
    // launcher came up, and recovery probes it to learn that it still runs.
    if (!attempt_.is_null())
        startup_lease_ = std::make_unique<FileLock>(store->startup_lease_path(attempt_), false, LockMode::shared);
    version_lease_ = store->version_guard(reference_, LockMode::shared);

    // Read only once the version lease is held, so that a reclaim cannot retire the version
    // between this read and the image check.
    const auto manifest = store->manifest(reference_);
    // Any interface other than "cli" is checked against the GUI entry point.
    const auto& entry = interface_ == "cli" ? manifest.executable : manifest.gui_executable;
    require(same_file(current_executable_path(), safe_join(store->payload(reference_), entry, true)),
            "launcher_identity", "Running launcher image differs from its verified native entry point");

    if (attempt_.is_null()) return;
    // Checked with the startup lease already held: from then on a reclaim leaves the attempt's
    // documents alone. The whole attempt is compared, nonce and reference, and a record without
    // one yields null, which never equals the attempt here.
    require(json_or_null(store->status().attempt) == attempt_, "launcher_health",
            "Launcher startup is no longer pending or cannot protect its content");
    // Written last, so an acknowledgement exists only for a launcher that holds its leases and
    // passed the image and attempt checks.
    atomic_create(store->startup_ack_path(attempt_), lease_document(manifest, attempt_, own_pid(), interface_).dump());
    clear_startup_variables();
}

LauncherRuntime::~LauncherRuntime() {
    // Giving a lease up while the process still runs would let the bootstrap
    // or an installer think the version unused.
    if (startup_lease_) startup_lease_->retain_until_process_exit();
    if (version_lease_) version_lease_->retain_until_process_exit();
}

void LauncherRuntime::report_health() {
    // A second call after a success does nothing, so callers need not track whether health was
    // reported.
    if (attempt_.is_null() || health_reported_) return;
    require(startup_lease_ && version_lease_, "launcher_health", "Launcher startup health needs its live native leases");

    // The record is read again because the attempt may have ended since the constructor checked
    // it.
    const LauncherStore store(root_);
    require(json_or_null(store.status().attempt) == attempt_, "launcher_health",
            "Launcher startup attempt is no longer pending");
    const auto manifest = store.manifest(reference_);
    const auto record =
        manifest.startup_health(attempt_, own_pid(), interface_, ConsoleInterrupt::parent_reader_attached());
    atomic_create(store.health_path(attempt_), record.dump());
    // Set only after the record is written, so a call that threw can be repeated.
    health_reported_ = true;
}

void report_launcher_health(LauncherRuntime* runtime) {
    if (runtime != nullptr) runtime->report_health();
}

// A helper takes no part in a startup attempt: it reads no startup variables, writes nothing to
// the store here and holds just the version lease.
std::unique_ptr<LauncherHelperRuntime> LauncherHelperRuntime::attach(std::string_view build_id, std::string_view role) {
    validate_identifier(build_id);
    auto lease = launcher_helper_guard(current_executable_path(), role, build_id);
    if (!lease) return nullptr;
    return std::make_unique<LauncherHelperRuntime>(std::move(lease));
}

LauncherHelperRuntime::LauncherHelperRuntime(std::unique_ptr<FileLock> version_lease)
    : version_lease_(std::move(version_lease)) {}

LauncherHelperRuntime::~LauncherHelperRuntime() {
    if (version_lease_) version_lease_->retain_until_process_exit();
}

}  // namespace zarnu
