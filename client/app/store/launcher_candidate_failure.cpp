/*
 * Converts the stored failure between JSON and typed fields, with every member that has no typed
 * place carried through a load and save unchanged.
 */
#include "app/store/launcher_candidate_failure.hpp"

#include "domain/json.hpp"

namespace zarnu {
namespace {

constexpr const char* problem_key = "problem";
constexpr const char* reference_key = "reference";

}  // namespace

LauncherCandidateFailure LauncherCandidateFailure::from_json(const nlohmann::json& value) {
    LauncherCandidateFailure failure;
    failure.reference = optional_from_json<LauncherVersionReference>(value.at(reference_key));
    failure.other_keys = other_members(value, {reference_key});
    // A problem that is no text stays among the other keys, as it was read.
    const auto problem = failure.other_keys.find(problem_key);
    if (problem != failure.other_keys.end() && problem->is_string()) {
        failure.problem = problem->get<std::string>();
        failure.other_keys.erase(problem);
    }
    return failure;
}

nlohmann::json LauncherCandidateFailure::to_json() const {
    // The kept members go in first, so a typed problem replaces any kept under the same key.
    nlohmann::json value = other_keys;
    if (problem) value[problem_key] = *problem;
    // Written as null when absent, because from_json reads this key with at(), which throws when
    // it is missing.
    value[reference_key] = json_or_null(reference);
    return value;
}

}  // namespace zarnu
