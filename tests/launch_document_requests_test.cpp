/*
 * Checks the text form that carries a list of paths in one value: encode_launch_documents writes
 * it and decode_launch_documents reads it back. Lists within the limits must survive the round
 * trip byte for byte. Both directions refuse empty paths, embedded NUL bytes and lists that are
 * too long, so neither relies on the other having checked.
 */
#include "host/launch_document_requests.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zarnu::host {
namespace {

TEST(LaunchDocumentRequests, PathsRoundTripThroughOneValue) {
    // The empty list is valid too. Blanks, quotes, a dollar sign, a backslash and the byte FF,
    // which is not valid UTF-8, need no escaping, because only the line feed separates paths.
    const std::vector<std::vector<std::string>> lists = {
        {},
        {"/home/me/Desktop/zarnu-launcher.zarnu-launch"},
        {"/a b/c'd$e\\f.zarnu-launch", "relative.zarnu-launch", "/caf\xC3\xA9/\xFF.zarnu-launch"},
        std::vector<std::string>(launch_documents_count, "/d.zarnu-launch"),
    };
    for (const auto& paths : lists) {
        const std::string value = encode_launch_documents(paths);
        EXPECT_EQ(decode_launch_documents(value), paths);
    }
    // The line feed ends each path, the last one included, rather than standing between them.
    EXPECT_EQ(encode_launch_documents({"/a", "/b"}), "/a\n/b\n");
}

TEST(LaunchDocumentRequests, TheLargestValueFitsItsBound) {
    // 16 paths of 4095 bytes and a line feed each fill the bound exactly.
    const std::vector<std::string> paths(16, "/" + std::string(4094, 'p'));
    const std::string value = encode_launch_documents(paths);
    EXPECT_EQ(value.size(), launch_documents_bound);
    EXPECT_EQ(decode_launch_documents(value), paths);
}

TEST(LaunchDocumentRequests, BrokenListsAreRefused) {
    const char* const malformed = "Launch-document requests are malformed";
    const char* const too_many = "Too many launch documents were opened at once";
    EXPECT_ZARNU_ERROR(encode_launch_documents({""}), "shortcut_document", malformed);
    EXPECT_ZARNU_ERROR(encode_launch_documents({"/a\nb"}), "shortcut_document", malformed);
    // The length 4 keeps the NUL and the b in the string; without it the path would be just "/a".
    EXPECT_ZARNU_ERROR(encode_launch_documents({std::string("/a\0b", 4)}), "shortcut_document", malformed);
    EXPECT_ZARNU_ERROR(encode_launch_documents(std::vector<std::string>(launch_documents_count + 1, "/d")),
                       "shortcut_document", too_many);
    // 17 paths of 4096 bytes each come to 69632, past the 65536 that 16 of them fill.
    EXPECT_ZARNU_ERROR(encode_launch_documents(std::vector<std::string>(17, "/" + std::string(4094, 'p'))),
                       "shortcut_document", too_many);

    EXPECT_ZARNU_ERROR(decode_launch_documents("/a"), "shortcut_document", malformed);
    EXPECT_ZARNU_ERROR(decode_launch_documents("/a\n\n/b\n"), "shortcut_document", malformed);
    // A lone line feed is one empty path, not an empty list.
    EXPECT_ZARNU_ERROR(decode_launch_documents("\n"), "shortcut_document", malformed);
    EXPECT_ZARNU_ERROR(decode_launch_documents(std::string("/a\0\n", 4)), "shortcut_document", malformed);
    std::string many;
    for (std::size_t count = 0; count <= launch_documents_count; ++count) many += "/d\n";
    EXPECT_ZARNU_ERROR(decode_launch_documents(many), "shortcut_document", too_many);
    // A single path one byte over the bound gets the same message as too many paths. The intake
    // test expects environment_limit for a value of this size.
    EXPECT_ZARNU_ERROR(decode_launch_documents(std::string(launch_documents_bound, '/') + "\n"), "shortcut_document",
                       too_many);
}

}  // namespace
}  // namespace zarnu::host
