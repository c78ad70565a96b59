// The launcher store's state record and its owner lock.

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "app/data_folder/launcher_identity.hpp"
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
        return !store.status().attempt.is_null();
    } catch (const std::exception&) {
        return false;
    }
}

// The keys the record's own fields hold; any other key is kept as it is.
const std::set<std::string, std::less<>> record_keys = {
    "active", "attempt", "candidate", "failed_candidate", "format", "generation", "rollback", "schema_version",
};

void validate_record(const nlohmann::json& record) {
    const auto& schema = record.at("schema_version");
    const bool current = schema.is_number_integer() && schema == 1 && record.at("format") == record_format;
    require(current, "unsupported_schema", "Unknown launcher state was preserved");

    positive_version(record.at("generation"));

    reference_shape(record.at("active"));
    reference_shape(record.at("rollback"));
    reference_shape(record.at("candidate"));

    // A start moves the candidate into the attempt, so a record that names
    // both cannot say which version is being tried.
    const auto& attempt = record.at("attempt");
    if (!attempt.is_null()) {
        nonce_identity(attempt_nonce(attempt));
        reference_shape(attempt_reference(attempt));
        require(!attempt_reference(attempt).is_null() && record.at("candidate").is_null(), "launcher_state",
                "Launcher candidate/startup state is contradictory");
    }

    const auto& failed = record.at("failed_candidate");
    if (!failed.is_null()) reference_shape(failed.at("reference"));
}

}  // namespace

LauncherStoreRecord LauncherStoreRecord::from_json(const nlohmann::json& stored) {
    validate_record(stored);
    LauncherStoreRecord record;
    record.active = stored.at("active");
    record.attempt = stored.at("attempt");
    record.candidate = stored.at("candidate");
    record.failed_candidate = stored.at("failed_candidate");
    record.generation = positive_version(stored.at("generation"));
    record.rollback = stored.at("rollback");
    for (auto entry = stored.begin(); entry != stored.end(); ++entry) {
        if (!record_keys.contains(entry.key())) record.other_keys[entry.key()] = entry.value();
    }
    return record;
}

nlohmann::json LauncherStoreRecord::to_json() const {
    nlohmann::json stored = other_keys;
    stored["active"] = active;
    stored["attempt"] = attempt;
    stored["candidate"] = candidate;
    stored["failed_candidate"] = failed_candidate;
    stored["format"] = record_format;
    stored["generation"] = generation;
    stored["rollback"] = rollback;
    stored["schema_version"] = 1;
    return stored;
}

bool LauncherStoreRecord::is_default() const {
    return generation == 0 && active.is_null() && candidate.is_null() && rollback.is_null() && attempt.is_null() &&
           failed_candidate.is_null();
}

const nlohmann::json& LauncherStoreRecord::failed_reference() const {
    static const nlohmann::json none;
    if (!failed_candidate.is_object()) return none;
    const auto reference = failed_candidate.find("reference");
    return reference == failed_candidate.end() ? none : *reference;
}

void LauncherStoreRecord::record_failure(const nlohmann::json& reference, std::string_view problem) {
    failed_candidate = {{"problem", std::string(problem)}, {"reference", reference}};
}

nlohmann::json startup_attempt(std::string nonce, const nlohmann::json& reference) {
    return {{"nonce", std::move(nonce)}, {"reference", reference}};
}

const nlohmann::json& attempt_reference(const nlohmann::json& attempt) { return attempt.at("reference"); }

const std::string& attempt_nonce(const nlohmann::json& attempt) {
    return attempt.at("nonce").get_ref<const std::string&>();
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
