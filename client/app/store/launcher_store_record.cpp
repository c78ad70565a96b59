// The launcher store's state record and its owner lock.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "app/store/launcher_store_record.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"

namespace zarnu {
namespace {

constexpr std::uint64_t record_limit = 32768;
constexpr const char* record_format = "zarnu-launcher-store-v1";

// The record names an attempt: a candidate start holds the owner lock, or
// one was interrupted. A record that cannot be read shows none.
bool start_under_way(const LauncherStore& store) {
    try {
        return store.status().attempt.has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// Only a record of this schema and format is read; any other is preserved.
void require_current(const nlohmann::json& stored) {
    const auto& schema = stored.at("schema_version");
    const bool current = schema.is_number_integer() && schema == 1 && stored.at("format") == record_format;
    require(current, "unsupported_schema", "Unknown launcher state was preserved");
}

}  // namespace

LauncherStoreRecord LauncherStoreRecord::from_json(const nlohmann::json& stored) {
    require_current(stored);
    LauncherStoreRecord record;
    record.generation = positive_version(stored.at("generation"));
    record.active = optional_from_json<LauncherVersionReference>(stored.at("active"));
    record.rollback = optional_from_json<LauncherVersionReference>(stored.at("rollback"));
    record.candidate = optional_from_json<LauncherVersionReference>(stored.at("candidate"));

    // A start moves the candidate into the attempt, so a record that names
    // both cannot say which version is being tried.
    record.attempt = optional_from_json<LauncherStartAttempt>(stored.at("attempt"));
    require(!record.attempt || !record.candidate, "launcher_state",
            "Launcher candidate/startup state is contradictory");

    record.failed_candidate = optional_from_json<LauncherCandidateFailure>(stored.at("failed_candidate"));
    // Any key the record's own fields do not hold is kept as it is.
    record.other_keys = other_members(stored, {"active", "attempt", "candidate", "failed_candidate", "format",
                                               "generation", "rollback", "schema_version"});
    return record;
}

nlohmann::json LauncherStoreRecord::to_json() const {
    nlohmann::json stored = other_keys;
    stored["active"] = json_or_null(active);
    stored["attempt"] = json_or_null(attempt);
    stored["candidate"] = json_or_null(candidate);
    stored["failed_candidate"] = json_or_null(failed_candidate);
    stored["format"] = record_format;
    stored["generation"] = generation;
    stored["rollback"] = json_or_null(rollback);
    stored["schema_version"] = 1;
    return stored;
}

bool LauncherStoreRecord::is_default() const {
    return generation == 0 && !active && !candidate && !rollback && !attempt && !failed_candidate;
}

std::optional<LauncherVersionReference> LauncherStoreRecord::failed_reference() const {
    return failed_candidate ? failed_candidate->reference : std::nullopt;
}

LauncherStoreRecord LauncherStore::load() const {
    const auto path = LauncherStoreLayout(launcher).record();
    if (!entry_exists(path)) return {};

    try {
        return LauncherStoreRecord::from_json(parse_json(read_file(path, record_limit), record_limit));
    } catch (const nlohmann::json::exception&) {
        throw Error("launcher_state", "Launcher installation record is malformed; it was preserved");
    }
}

void LauncherStore::save(LauncherStoreRecord record) const {
    require(record.generation != std::numeric_limits<std::uint64_t>::max(), "launcher_state",
            "Launcher state generation is exhausted");
    ++record.generation;

    const auto text = record.to_json().dump();
    require(text.size() <= record_limit, "size_limit", "Launcher state exceeds its durable bound");
    atomic_write(LauncherStoreLayout(launcher).record(), text);
}

LauncherStoreRecord LauncherStore::status() const { return load(); }

std::unique_ptr<FileLock> LauncherStore::owner() const { return owner_for_start(std::chrono::milliseconds(0), {}); }

std::unique_ptr<FileLock> LauncherStore::owner_for_start(std::chrono::milliseconds allowance,
                                                         const std::function<void()>& waiting) const {
    const auto path = LauncherStoreLayout(launcher).owner_lock();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool extended = false;
    while (true) {
        try {
            return std::make_unique<FileLock>(path, false, LockMode::exclusive);
        } catch (const Error& error) {
            if (error.code != "busy") throw;
            // A start is judged over the health wait, the settle period and
            // the checks; what it decides is what the waiting start then runs.
            if (!extended && allowance.count() > 0 && start_under_way(*this)) {
                extended = true;
                deadline = std::chrono::steady_clock::now() + allowance;
                if (waiting) waiting();
            }
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zarnu
