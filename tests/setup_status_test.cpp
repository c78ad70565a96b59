/*
 * Checks write_status by writing records into temporary data folders and reading back the file at
 * setup_status. The tests pin down the exact text of a record, the 2048-byte bound on its message,
 * the repair of invalid UTF-8, and what happens when an earlier record, a link or an unusable
 * folder is in the way. The folder named by paths.native has to exist before a record can be
 * written, so StatusFolder creates it for the tests that need nothing special.
 */
#include <regex>

#include "app/data_folder/native_install_internal.hpp"
#include "domain/error.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

struct StatusFolder {
    TempDir dir;
    // Has to stay below dir: members are initialised in declaration order, and this one reads
    // dir's path.
    DataPaths paths{dir.path()};
    StatusFolder() { fs::create_directory(paths.native); }
};

std::string stored_message(const DataPaths& paths) {
    return json::parse(testing::read_text(paths.setup_status)).at("message").get<std::string>();
}

TEST(WriteStatus, RecordIsOneCompactLineWithSortedKeys) {
    StatusFolder folder;
    write_status(folder.paths, "install", "succeeded", "");
    const std::string text = testing::read_text(folder.paths.setup_status);
    // The time differs between runs, so the record is matched by pattern. regex_match has to cover
    // the whole text, so a trailing newline or extra member would fail.
    const std::regex shape(
        R"(\{"action":"install","finished_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","kind":"zarnu-setup-status",)"
        R"("message":"","outcome":"succeeded","schema_version":1\})");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(WriteStatus, MessageIsCutToWholeCharactersOfValidText) {
    const std::string e_acute = "\xC3\xA9";
    std::string accents = "a";
    // Gives 1 + 1500 * 2 = 3001 bytes. The leading "a" puts each "é" at an odd offset, so a cut at
    // 2048 bytes splits one, and 1 + 1023 * 2 = 2047 bytes remain.
    for (int i = 0; i < 1500; ++i) accents += e_acute;

    struct Case {
        const char* name;
        std::string message;
        std::string stored;
    };
    // Each byte that is not part of valid UTF-8 becomes one U+FFFD of three bytes, so the two
    // bytes of the truncated sequence give two of them. The bound counts the repaired text: in the
    // last row 2046 + 3 = 2049 is over it, so not even the first replacement is kept.
    const Case cases[] = {
        {"long ASCII", std::string(3000, 'x'), std::string(2048, 'x')},
        {"exactly the bound", std::string(2048, 'y'), std::string(2048, 'y')},
        {"short non-ASCII", "caf" + e_acute, "caf" + e_acute},
        // The byte cut would end after the first byte of the 1024th "é".
        {"cut inside a character", accents, accents.substr(0, 2047)},
        {"invalid byte", "path \xFF here", "path \xEF\xBF\xBD here"},
        {"truncated sequence", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"four-byte character", "\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},
        {"replacements near the bound", std::string(2046, 'z') + "\xFF\xFF", std::string(2046, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusFolder folder;
        write_status(folder.paths, "repair", "failed", c.message);
        EXPECT_EQ(stored_message(folder.paths), c.stored);
    }
}

TEST(WriteStatus, ALaterRecordReplacesTheEarlierOne) {
    StatusFolder folder;
    write_status(folder.paths, "install", "succeeded", "");
    // Every round adds three bytes, which grow to five once \xFF is replaced, so this message
    // needs both repair and cutting.
    std::string long_failure = "Cannot write ";
    while (long_failure.size() < 3000) long_failure += "\xC3\xA9\xFF";
    write_status(folder.paths, "repair", "failed", long_failure);
    const json record = json::parse(testing::read_text(folder.paths.setup_status));
    EXPECT_EQ(record.at("action"), "repair");
    EXPECT_EQ(record.at("outcome"), "failed");
    EXPECT_LE(record.at("message").get<std::string>().size(), 2048u);
}

TEST(WriteStatus, NoRecordAndNoErrorWhereItCannotBeWritten) {
    struct Case {
        const char* name;
        std::function<void(const DataPaths&)> make;
    };
    const Case cases[] = {
        {"native missing", [](const DataPaths&) {}},
        {"native a plain file", [](const DataPaths& p) { testing::write_text(p.native, "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const DataPaths paths(dir.path());
        c.make(paths);
        write_status(paths, "install", "succeeded", "");
        // symlink_status reports "not found" without throwing, even when the parent is a plain
        // file, so one check serves both cases.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(paths.setup_status)));
    }
}

// A link at the record's path is replaced by the record; what it pointed to
// stays as it was.
TEST(WriteStatus, ALinkAtTheRecordIsReplacedAndNeverFollowed) {
    TempDir dir;
    const DataPaths paths(dir.path());
    fs::create_directory(paths.native);
    testing::write_text(dir / "elsewhere", "earlier");
    fs::create_symlink(dir / "elsewhere", paths.setup_status);
    write_status(paths, "install", "succeeded", "");
    // symlink_status does not follow links, so a link still in place fails here, before the reads
    // below could go through it.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(paths.setup_status)));
    EXPECT_EQ(json::parse(testing::read_text(paths.setup_status)).at("outcome"), "succeeded");
    EXPECT_EQ(testing::read_text(dir / "elsewhere"), "earlier");
}

}  // namespace
}  // namespace zarnu
