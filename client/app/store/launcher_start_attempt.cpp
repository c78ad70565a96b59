/*
 * Turns a startup attempt into JSON and back, splitting the two known keys from the rest on
 * reading and merging them again on writing.
 */
#include "app/store/launcher_start_attempt.hpp"

#include "app/data_folder/launcher_identity.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"

namespace zarnu {
namespace {

constexpr const char* nonce_key = "nonce";
constexpr const char* reference_key = "reference";

}  // namespace

LauncherStartAttempt LauncherStartAttempt::from_json(const nlohmann::json& value) {
    LauncherStartAttempt attempt{nonce_in(value)};
    nonce_identity(attempt.nonce);
    const auto& reference = reference_in(value);
    require(!reference.is_null(), "launcher_state", "Launcher candidate/startup state is contradictory");
    attempt.reference = LauncherVersionReference::from_json(reference);
    attempt.other_keys = other_members(value, {nonce_key, reference_key});
    return attempt;
}

nlohmann::json LauncherStartAttempt::to_json() const {
    nlohmann::json value = other_keys;
    // Set after the other keys are copied in, so the typed fields win should `other_keys` hold
    // either name.
    value[nonce_key] = nonce;
    value[reference_key] = reference.to_json();
    return value;
}

const std::string& LauncherStartAttempt::nonce_in(const nlohmann::json& attempt) {
    // Refers into `attempt` without a copy, so the JSON must outlive the result.
    return attempt.at(nonce_key).get_ref<const std::string&>();
}

const nlohmann::json& LauncherStartAttempt::reference_in(const nlohmann::json& attempt) {
    return attempt.at(reference_key);
}

}  // namespace zarnu
