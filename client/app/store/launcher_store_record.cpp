// The launcher store's state record and its owner lock.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "app/installation/launcher_identity.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace zarnu {
namespace {

constexpr std::uint64_t record_limit = 32768;
constexpr const char* record_format = "zarnu-launcher-store-v1";

const nlohmann::json& default_record() {
    static const nlohmann::json record = {
        {"active", nullptr},
        {"attempt", nullptr},
        {"candidate", nullptr},
        {"failed_candidate", nullptr},
        {"format", record_format},
        {"generation", 0},
        {"rollback", nullptr},
        {"schema_version", 1},
    };
    return record;
}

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
        nonce_identity(attempt.at("nonce").get_ref<const std::string&>());
        reference_shape(attempt.at("reference"));
        require(!attempt.at("reference").is_null() && record.at("candidate").is_null(), "launcher_state",
                "Launcher candidate/startup state is contradictory");
    }

    const auto& failed = record.at("failed_candidate");
    if (!failed.is_null()) reference_shape(failed.at("reference"));
}

std::uint64_t stored_generation(const nlohmann::json& record) {
    const auto& value = record.at("generation");
    require(value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0),
            "launcher_state", "Launcher installation record is malformed; it was preserved");
    return value.get<std::uint64_t>();
}

}  // namespace

nlohmann::json LauncherStore::load() const {
    const auto path = safe_join(launcher, "installation.json", true);
    if (!std::filesystem::exists(std::filesystem::status(path))) return default_record();

    try {
        auto record = parse_json(read_file(path, record_limit), record_limit);
        validate_record(record);
        return record;
    } catch (const nlohmann::json::exception&) {
        throw Error("launcher_state", "Launcher installation record is malformed; it was preserved");
    }
}

void LauncherStore::save(nlohmann::json record) const {
    const auto generation = stored_generation(record);
    require(generation != std::numeric_limits<std::uint64_t>::max(), "launcher_state",
            "Launcher state generation is exhausted");
    record["generation"] = generation + 1;

    const auto text = record.dump();
    require(text.size() <= record_limit, "size_limit", "Launcher state exceeds its durable bound");
    atomic_write(safe_join(launcher, "installation.json", true), text);
}

nlohmann::json LauncherStore::status() const {
    auto record = load();
    record["installed"] = !record.at("active").is_null();
    return record;
}

std::unique_ptr<FileLock> LauncherStore::owner() const {
    const auto path = safe_join(launcher, "bootstrap.lock", true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (true) {
        try {
            return std::make_unique<FileLock>(path, false, LockMode::exclusive);
        } catch (const Error& error) {
            if (error.code != "busy" || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zarnu
