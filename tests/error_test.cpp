/*
 * Checks that require does nothing when its condition is true and otherwise throws an Error, which
 * can be caught as std::runtime_error and carries the code, message and next steps it was given.
 */
#include <gtest/gtest.h>

#include "domain/error.hpp"

namespace zarnu {
namespace {

TEST(Require, TrueConditionHasNoEffect) {
    EXPECT_NO_THROW(require(true, "size_limit", "JSON exceeds its size limit", {"self status"}));
}

TEST(Require, FalseConditionThrowsErrorCatchableAsStandardTypes) {
    try {
        require(false, "size_limit", "JSON exceeds its size limit");
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& caught) {
        // The handler sees only the base type, which has no code or next steps; the cast reaches
        // them and yields null if something else was thrown.
        auto* error = dynamic_cast<const Error*>(&caught);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(caught.what(), "JSON exceeds its size limit");
        EXPECT_EQ(error->code, "size_limit");
        EXPECT_TRUE(error->next_steps.empty());
    }
}

TEST(Require, NextStepsAndMessageBytesArriveUnchanged) {
    const std::vector<std::string> steps{"Run the Zarnu installer and choose Repair"};
    const std::string message = "Cannot open /Users/j\xc3\xa9r\xc3\xb4me/x";
    std::exception_ptr stored;
    try {
        require(false, "native_install_incomplete", message, steps);
    } catch (...) {
        // Keeps the exception alive beyond its handler, so the texts are read long after the
        // throwing call has ended.
        stored = std::current_exception();
    }
    EXPECT_EQ(steps.size(), 1u);
    try {
        std::rethrow_exception(stored);
    } catch (const Error& error) {
        Error copy = error;
        EXPECT_EQ(copy.what(), message);
        EXPECT_EQ(copy.code, "native_install_incomplete");
        EXPECT_EQ(copy.next_steps, steps);
    }
}

}  // namespace
}  // namespace zarnu
