#pragma once

// Tables of JSON documents broken one rule at a time, each case with the
// refusal it must cause.

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarnu::testing {

struct BrokenCase {
    const char* name;
    std::function<void(nlohmann::json&)> mutate;
    const char* code;
    const char* message;
};

// For each case, breaks a fresh `valid()` document with the case's `mutate`
// and expects `check` to refuse it with the case's code and sentence.
void expect_refused(const std::vector<BrokenCase>& cases, const std::function<nlohmann::json()>& valid,
                    const std::function<void(const nlohmann::json&)>& check);

}  // namespace zarnu::testing
