/*
 * Pins down the contract of the hex, digest, file digest and random ID functions: exact output,
 * error codes and messages, and the order in which checks run. Known digests of the empty text and
 * of "abc" anchor the one-shot function; the incremental state and the file functions are then
 * compared with those constants or with the one-shot function. The file tests share a fixture that
 * writes files into a temporary directory. They use the progress callback as a hook to record
 * calls, to cancel, or to change the file while it is being read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "domain/crypto.hpp"
#include "domain/manifest_values.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using testing::TempDir;

const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Hex, EncodesAndDecodes) {
    const std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff};
    EXPECT_EQ(hex(bytes), "00abff");
    // Decoding takes either case while encoding writes lower case, so a round trip turns "00AbfF"
    // into "00abff".
    EXPECT_EQ(unhex("00AbfF", 100), bytes);
    EXPECT_EQ(hex({}), "");
    EXPECT_TRUE(unhex("", 0).empty());
}

TEST(Hex, RefusesMalformedText) {
    // An odd number of characters is refused as bad data, with a message distinct from the one for
    // a bad character.
    EXPECT_ZARNU_ERROR(unhex("abc", 100), "invalid_hex", "Invalid hexadecimal data");
    EXPECT_ZARNU_ERROR(unhex("zz", 100), "invalid_hex", "Invalid hexadecimal character");
    // The first digit is valid here, so this case proves that the second half of a pair is checked
    // too.
    EXPECT_ZARNU_ERROR(unhex("0g", 100), "invalid_hex", "Invalid hexadecimal character");
    // The bound is checked before any character is looked at.
    EXPECT_ZARNU_ERROR(unhex(std::string(16386, 'z'), 16384), "invalid_hex", "Invalid hexadecimal data");
    // The bound is inclusive and counts characters of text, not decoded bytes: 16384 characters
    // pass and give 8192 bytes.
    EXPECT_EQ(unhex(std::string(16384, 'a'), 16384).size(), 8192u);
}

TEST(Digest, KnownValuesAndNames) {
    EXPECT_EQ(digest("", "sha256"), empty_sha256);
    EXPECT_EQ(digest("abc", "sha256"), abc_sha256);
    EXPECT_EQ(digest("abc", "sha512").substr(0, 16), "ddaf35a193617aba");
    EXPECT_EQ(digest("abc", "sha512").size(), 128u);
    // Names must match exactly: upper case, a hyphen, the empty name and a real but unsupported
    // algorithm all fail alike.
    for (const char* name : {"SHA256", "sha384", "sha-256", ""})
        EXPECT_ZARNU_ERROR(digest("abc", name), "unsupported_hash", "Only SHA-256 and SHA-512 hashes are supported");
}

TEST(DigestState, IncrementalValueDoesNotFinish) {
    DigestState state("sha256");
    EXPECT_EQ(state.value(), empty_sha256);
    state.update("ab");
    state.update("");
    state.update("c");
    // Reading the value twice and then adding "d" shows that a read leaves the running state
    // untouched. An implementation that finalised its only context would fail at the second read
    // or at the update after it.
    EXPECT_EQ(state.value(), abc_sha256);
    EXPECT_EQ(state.value(), abc_sha256);
    state.update("d");
    EXPECT_EQ(state.value(), digest("abcd", "sha256"));
    EXPECT_ZARNU_CODE(DigestState("md5"), "unsupported_hash");
}

class DigestFile : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path make(const std::string& name, std::size_t size) {
        std::string data(size, '\0');
        // The bytes run 7, 38, 69 and so on, cut to eight bits. As 31 is odd, 256 different values
        // pass before the pattern repeats, so misplaced data is likely to change the digest.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
        testing::write_text(dir / name, data);
        return dir / name;
    }
};

TEST_F(DigestFile, ReportsProgressPerChunk) {
    auto path = make("exact", 65536);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto value = digest_file_progress(path, "sha256", [&](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
        return true;
    });
    EXPECT_EQ(value, digest(testing::read_text(path), "sha256"));
    using P = std::pair<std::uint64_t, std::uint64_t>;
    // The first call comes with nothing read, and the total is repeated in a closing call. An
    // empty file therefore still gets two calls, both {0, 0}.
    EXPECT_EQ(calls, (std::vector<P>{{0, 65536}, {65536, 65536}, {65536, 65536}}));

    calls.clear();
    EXPECT_EQ(digest_file_progress(make("empty", 0), "sha256",
                                   [&](std::uint64_t d, std::uint64_t t) {
                                       calls.emplace_back(d, t);
                                       return true;
                                   }),
              empty_sha256);
    EXPECT_EQ(calls, (std::vector<P>{{0, 0}, {0, 0}}));
}

TEST_F(DigestFile, CancellationStopsAtTheNextChunk) {
    auto path = make("big", 200000);
    int calls = 0;
    // The very first call returns false, so the work ends with the count at 1.
    EXPECT_ZARNU_ERROR(digest_file_progress(path, "sha512", [&](std::uint64_t, std::uint64_t) { return ++calls < 1; }),
                       "cancelled", "File verification cancelled");
    EXPECT_EQ(calls, 1);
    calls = 0;
    // Calls one and two return true and the third returns false. A count of exactly 3 shows that
    // no closing call follows a cancellation.
    EXPECT_ZARNU_CODE(digest_file_progress(path, "sha512", [&](std::uint64_t, std::uint64_t) { return ++calls < 3; }),
                      "cancelled");
    EXPECT_EQ(calls, 3);
}

TEST_F(DigestFile, GrowthDetectedOnlyWithACallback) {
    auto path = make("growing", 100);
    bool grown = false;
    EXPECT_ZARNU_ERROR(digest_file_progress(path, "sha256",
                                            [&](std::uint64_t, std::uint64_t) {
                                                if (!grown) {
                                                    // The total of 100 is already fixed when the
                                                    // callback first runs, so the file now holds 70100
                                                    // bytes against it. The temporary stream closes at
                                                    // the end of the statement, which puts the bytes in
                                                    // the file before reading goes on.
                                                    std::ofstream(path, std::ios::app) << std::string(70000, 'x');
                                                    grown = true;
                                                }
                                                return true;
                                            }),
                       "content_mismatch", "File grew beyond its verification bound");
    // Without a callback the file is hashed as it is.
    EXPECT_EQ(digest_file(path, "sha256"), digest(testing::read_text(path), "sha256"));
}

TEST_F(DigestFile, ShrinkingFileGivesDigestOfWhatWasRead) {
    auto path = make("shrinking", 100000);
    bool shrunk = false;
    auto value = digest_file_progress(path, "sha256", [&](std::uint64_t, std::uint64_t) {
        // The cut happens in the first call, before any byte counts as read, so only 10 of the
        // 100000 bytes remain. A short file is no error here, unlike one that grew.
        if (!shrunk) std::filesystem::resize_file(path, 10);
        shrunk = true;
        return true;
    });
    EXPECT_EQ(value, digest(testing::read_text(path), "sha256"));
}

TEST_F(DigestFile, MissingFileFailsBeforeTheName) {
    auto missing = dir / "missing";
    // Both the path and the hash name are bad, and the error is about the path: the file is opened
    // before the name is checked.
    EXPECT_ZARNU_ERROR(digest_file(missing, "md5"), "file_read",
                       "Could not open file for verification: " + missing.string());
    EXPECT_ZARNU_CODE(digest_file(make("x", 1), "md5"), "unsupported_hash");
}

TEST(RandomId, HexAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = random_id();
        EXPECT_TRUE(is_lower_hex(id, 32)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a size of 100 means that no ID came up twice.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zarnu
