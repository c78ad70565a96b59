// The benchmarks' size settings: a wrong value is refused with a sentence
// that names the variable, never with an exception that nobody catches.

#include "mib_setting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "processes.hpp"

namespace {

using zarnu::testing::mib_setting;
using zarnu::testing::ScopedVariable;

constexpr const char* variable = "ZARNU_BENCH_TEST_MIB";

TEST(MibSetting, TakesAWholeNumberOfMibOrTheFallbackWhenUnset) {
    // 1048576 is the largest size accepted, and "0064" reads as decimal 64, not as octal. An empty
    // optional leaves the variable unset.
    const struct {
        std::optional<std::string> value;
        std::uint64_t expected;
    } cases[] = {
        {std::nullopt, 256}, {"1", 1}, {"64", 64}, {"0064", 64}, {"1048576", 1048576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedVariable setting(variable, c.value);
        EXPECT_EQ(mib_setting(variable, 256), c.expected);
    }
}

TEST(MibSetting, RefusesAnythingElseWithASentenceNamingTheSetting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 18446744073709551617 is 2^64 + 1 and would wrap to an acceptable 1 if overflow went
    // unnoticed. "12abc" and "5 " start with a valid number, so the text must be read to its end.
    for (const std::string value :
         {"abc", "", "12abc", "-1", "+5", " 5", "5 ", "1.5", "0", "1048577", "18446744073709551617", "64M"}) {
        SCOPED_TRACE("\"" + value + "\"");
        ScopedVariable setting(variable, value);
        // The exit happens in a child process, so the loop continues with the next value.
        EXPECT_EXIT(mib_setting(variable, 256), ::testing::ExitedWithCode(2),
                    ::testing::StrEq("ZARNU_BENCH_TEST_MIB must be a whole number of MiB from 1 to 1048576, not \"" +
                                     value + "\".\n"));
    }
}

}  // namespace
