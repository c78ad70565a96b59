/*
 * Puts encoded document lists into the process environment and checks what take_launch_documents
 * returns or throws. Each test also checks that the variable is gone afterwards, on success and on
 * refusal alike. The environment belongs to the whole process, so these tests must not run at the
 * same time in one process.
 */
#include "platform/desktop/launch_document_intake.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/launch_document_requests.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using testing::ScopedVariable;

// Passes on a bare pointer without a length, so the constant must end in a NUL for getenv to read
// it.
const char* variable() { return host::launch_documents_variable.data(); }

TEST(LaunchDocumentIntakeTest, TakesTheOpenersListAndRemovesTheVariable) {
    // A repeated path, a relative path and a blank in a name must all come back unchanged and in
    // order.
    const std::vector<std::string> documents{"/home/u/Desktop/a.zarnu-launch", "relative b.zarnu-launch",
                                             "/home/u/Desktop/a.zarnu-launch"};
    ScopedVariable set(variable(), host::encode_launch_documents(documents));
    EXPECT_EQ(take_launch_documents(), documents);
    EXPECT_EQ(std::getenv(variable()), nullptr);
    // With the variable removed, a second call finds nothing and gives an empty list, not an
    // error.
    EXPECT_TRUE(take_launch_documents().empty());
}

TEST(LaunchDocumentIntakeTest, RemovesTheVariableAlsoWhenItsValueIsRefused) {
    struct Case {
        std::string value;
        const char* code;
    };
    // The third value is one byte over the bound and gets its own code, environment_limit. The
    // last holds launch_documents_count + 1 paths, because its loop includes the upper end.
    const Case cases[] = {
        {"/a.zarnu-launch", "shortcut_document"},              // no final line feed
        {"/a.zarnu-launch\n\n", "shortcut_document"},          // an empty path
        {std::string(host::launch_documents_bound, 'a') + "\n", "environment_limit"},
        {[] {
             std::string many;
             for (std::size_t i = 0; i <= host::launch_documents_count; ++i) many += "/d.zarnu-launch\n";
             return many;
         }(),
         "shortcut_document"},
    };
    for (const Case& c : cases) {
        // Shortens the trace, since one value is longer than the whole bound.
        SCOPED_TRACE(c.value.substr(0, 40));
        ScopedVariable set(variable(), c.value);
        EXPECT_ZARNU_CODE(take_launch_documents(), c.code);
        EXPECT_EQ(std::getenv(variable()), nullptr);
    }
}

}  // namespace
}  // namespace zarnu
