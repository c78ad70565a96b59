#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/error.hpp"

namespace zarnu::testing {

inline constexpr std::uint64_t mib = 1024 * 1024;
inline constexpr std::uint64_t gib4 = std::uint64_t{4} * 1024 * mib;

// A fresh folder of the test's own below the system's temporary folder,
// removed with everything in it when the test ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// Runs `body` in a forked child; returns the child's exit status (or 128+signal).
// The child exits 0 when body returns normally, 1 when it throws.
int run_in_child(const std::function<void()>& body);

// Runs `body` in a forked child that dropped root for an ordinary user (nobody).
int run_as_ordinary_user(const std::function<void()>& body);

// Runs each body in a forked child of its own, at most `at_once` children at a
// time, each dropping root for an ordinary user (nobody) first when
// `ordinary_user`; returns each child's status as `run_in_child` does, in order.
std::vector<int> run_in_children(const std::vector<std::function<void()>>& bodies, std::size_t at_once,
                                 bool ordinary_user);

std::string helper_program(const std::string& name);

// The system clock in whole seconds since the epoch, as records store it.
std::int64_t now_seconds();

}  // namespace zarnu::testing

// Asserts that `statement` throws zarnu::Error with the given code and message.
#define EXPECT_ZARNU_ERROR(statement, expected_code, expected_message)                  \
    do {                                                                              \
        try {                                                                         \
            statement;                                                                \
            ADD_FAILURE() << "expected Error " << (expected_code) << ", nothing thrown"; \
        } catch (const ::zarnu::Error& caught_error_) {                               \
            EXPECT_EQ(caught_error_.code, (expected_code)) << caught_error_.what();    \
            EXPECT_EQ(std::string(caught_error_.what()), (expected_message));          \
        }                                                                             \
    } while (0)

#define EXPECT_ZARNU_CODE(statement, expected_code)                                     \
    do {                                                                              \
        try {                                                                         \
            statement;                                                                \
            ADD_FAILURE() << "expected Error " << (expected_code) << ", nothing thrown"; \
        } catch (const ::zarnu::Error& caught_error_) {                               \
            EXPECT_EQ(caught_error_.code, (expected_code)) << caught_error_.what();    \
        }                                                                             \
    } while (0)

// Asserts that `statement` throws zarnu::Error with the given code, whose
// message begins with `opening` followed by ": " and names `named` (a path)
// further on: the sentences that say which file they mean and what to do.
#define EXPECT_ZARNU_NAMING(statement, expected_code, opening, named)                                        \
    do {                                                                                                    \
        try {                                                                                               \
            statement;                                                                                      \
            ADD_FAILURE() << "expected Error " << (expected_code) << ", nothing thrown";                    \
        } catch (const ::zarnu::Error& caught_error_) {                                                     \
            const std::string caught_text_ = caught_error_.what();                                          \
            EXPECT_EQ(caught_error_.code, (expected_code)) << caught_text_;                                 \
            EXPECT_TRUE(caught_text_.starts_with(std::string(opening) + ": ")) << caught_text_;             \
            EXPECT_NE(caught_text_.find(std::filesystem::path(named).string()), std::string::npos)          \
                << caught_text_;                                                                            \
        }                                                                                                   \
    } while (0)
