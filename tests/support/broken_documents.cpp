/*
 * Runs each broken document through the check under a trace naming its case, so a failed
 * expectation shows which row of the table caused it.
 */
#include "broken_documents.hpp"

#include "test_support.hpp"

namespace zarnu::testing {

void expect_refused(const std::vector<BrokenCase>& cases, const std::function<nlohmann::json()>& valid,
                    const std::function<void(const nlohmann::json&)>& check) {
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        nlohmann::json document = valid();
        broken.mutate(document);
        EXPECT_ZARNU_ERROR(check(document), broken.code, broken.message);
    }
}

}  // namespace zarnu::testing
