/*
 * Exercises SnapshotManifest::parse and the helpers size_value and sha256 against JSON documents
 * built in memory. Tests take a valid document from base_document or with_files, change one or two
 * fields, and check either the parsed result or the exact error code and message. The refusal
 * tables go through the local expect_refused, which supplies base_document as the starting point
 * and parse as the action. Because messages are compared as well as codes, the tests also pin the
 * order in which parse applies its rules.
 */
#include "domain/snapshot_manifest.hpp"

#include <functional>

#include "broken_documents.hpp"
#include "package_documents.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using nlohmann::json;
using testing::BrokenCase;
using testing::TestFile;

// Upper bound, inclusive, for both the archive length and the summed file lengths: tests below
// accept exactly this value and refuse a larger one.
constexpr std::uint64_t two_to_42 = std::uint64_t{1} << 42;
// Expected when a required key is absent or a field has the wrong JSON type. Length fields differ:
// a length given as text has its own message, as the refusal table shows.
constexpr const char* generic = "Snapshot manifest has missing or malformed fields";

// Many cases edit entries by index, so the order matters: files[0] is the declared executable,
// files[1] is lib/x/y.dat and files[2] is data/readme.txt. Reordering or resizing them breaks
// those cases and the expected total of 60.
json base_document() {
    // Modes are decimal because JSON has no octal: 493 is 0755 (7*64 + 5*8 + 5) and 420 is 0644
    // (6*64 + 4*8 + 4).
    return testing::snapshot_document({{"bin/app", 10, 493}, {"lib/x/y.dat", 20, 420}, {"data/readme.txt", 30, 420}},
                                      "bin/app");
}

// Appends a one-byte bin/app with mode 0755 so that the declared executable is present whatever
// the caller passes. Callers must allow for it: the inventory has one more file and the total is
// one byte larger than their own list.
json with_files(const std::vector<TestFile>& files) {
    std::vector<TestFile> all = files;
    all.push_back({"bin/app", 1, 493});
    return testing::snapshot_document(all, "bin/app");
}

// Passes base_document itself, not a built document, so the shared helper can produce the starting
// document; the edits in the tables are written against its unedited form.
void expect_refused(const std::vector<BrokenCase>& cases) {
    testing::expect_refused(cases, base_document, [](const json& document) { SnapshotManifest::parse(document); });
}

TEST(SnapshotManifest, ParsesInventoryAndArchive) {
    json document = base_document();
    // Unknown keys, at the top level and inside a file entry, must not cause a refusal and must
    // survive in manifest.document, which is compared with the whole input below.
    document["publisher_note"] = "kept";
    document["files"][1]["origin"] = "kept too";
    const auto manifest = SnapshotManifest::parse(document);

    EXPECT_EQ(manifest.document, document);
    EXPECT_EQ(manifest.build_id, "build-2");
    EXPECT_EQ(manifest.platform, "macos-aarch64");
    EXPECT_EQ(manifest.executable, "bin/app");
    EXPECT_EQ(manifest.archive_target, "builds/build-2.tar.zst");
    EXPECT_EQ(manifest.archive_length, 4096u);
    EXPECT_EQ(manifest.archive_sha256, testing::test_digest('c'));
    // The sum of the three file lengths, 10 + 20 + 30, unrelated to the archive length of 4096.
    EXPECT_EQ(manifest.expanded_length, 60u);

    std::vector<std::string> paths;
    for (const auto& [path, file] : manifest.files) paths.push_back(path);
    // Iteration follows path order, not inventory order: data/readme.txt was listed last but comes
    // second here.
    EXPECT_EQ(paths, (std::vector<std::string>{"bin/app", "data/readme.txt", "lib/x/y.dat"}));
    EXPECT_TRUE(manifest.files.at("bin/app").executable);
    EXPECT_FALSE(manifest.files.at("lib/x/y.dat").executable);
    EXPECT_EQ(manifest.files.at("lib/x/y.dat").length, 20u);
    EXPECT_EQ(manifest.files.at("lib/x/y.dat").sha256, testing::test_digest('b'));
    EXPECT_EQ(manifest.longest_native_path(), 15u);  // data/readme.txt
}

// The JSON library stores a non-negative number read from text as unsigned, but one built from a
// signed C++ integer as signed. The casts force the signed form, so a parser that accepted only
// the unsigned kind would fail here.
TEST(SnapshotManifest, AcceptsSignedIntegersAndTheBoundaries) {
    json document = base_document();
    document["archive"]["length"] = static_cast<std::int64_t>(two_to_42);
    document["schema_version"] = static_cast<std::int64_t>(1);
    // The other two files hold 20 + 30 = 50 bytes, so the total lands exactly on 2^42 and matches
    // the expanded_length set next.
    document["files"][0]["length"] = static_cast<std::int64_t>(two_to_42 - 50);
    document["expanded_length"] = static_cast<std::int64_t>(two_to_42);
    const auto manifest = SnapshotManifest::parse(document);
    EXPECT_EQ(manifest.archive_length, two_to_42);
    EXPECT_EQ(manifest.expanded_length, two_to_42);

    // A second 0755 file that is not the entry program is fine.
    EXPECT_TRUE(SnapshotManifest::parse(with_files({{"bin/tool", 1, 493}})).files.at("bin/tool").executable);
}

TEST(SnapshotManifest, LongestNativePath) {
    // An empty inventory gives 0, so a default-constructed manifest can be asked without a special
    // case.
    EXPECT_EQ(SnapshotManifest{}.longest_native_path(), 0u);
    const auto manifest = SnapshotManifest::parse(testing::snapshot_document({{"lib/x/y.dat", 1, 493}}, "lib/x/y.dat"));
    EXPECT_EQ(manifest.longest_native_path(), 11u);
}

TEST(SnapshotManifest, RefusesEachBrokenRule) {
    // Each entry holds a label, an edit, the expected code and the expected message. A wrong
    // schema version, or a document that is not an object, is unsupported_schema, while an object
    // lacking the version is merely malformed. Archive lengths 0 and 2^42 + 1 lie just outside the
    // accepted range of 1 to 2^42.
    expect_refused({
        {"array document", [](json& d) { d = json::array({1}); }, "unsupported_schema",
         "Unsupported snapshot schema; nothing was rewritten"},
        {"schema 2", [](json& d) { d["schema_version"] = 2; }, "unsupported_schema",
         "Unsupported snapshot schema; nothing was rewritten"},
        {"schema as text", [](json& d) { d["schema_version"] = "1"; }, "unsupported_schema",
         "Unsupported snapshot schema; nothing was rewritten"},
        {"no schema", [](json& d) { d.erase("schema_version"); }, "invalid_manifest", generic},
        {"build id upper case", [](json& d) { d["build_id"] = "Build-2"; }, "invalid_identity",
         "Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"build id a number", [](json& d) { d["build_id"] = 2; }, "invalid_manifest", generic},
        {"platform", [](json& d) { d["platform"] = "macos-x86_64"; }, "invalid_manifest", "Unknown snapshot platform"},
        {"executable escapes", [](json& d) { d["executable"] = "../app"; }, "unsafe_path",
         "Path contains an unsafe component"},
        {"archive format", [](json& d) { d["archive"]["format"] = "tar.gz-v1"; }, "invalid_manifest",
         "Unsupported snapshot format"},
        {"archive target absolute", [](json& d) { d["archive"]["target"] = "/builds/a.tar.zst"; }, "unsafe_path",
         "Path must be a safe relative path"},
        {"archive length negative", [](json& d) { d["archive"]["length"] = -1; }, "invalid_manifest",
         "Manifest length must be a non-negative integer"},
        {"archive length text", [](json& d) { d["archive"]["length"] = "4096"; }, "invalid_manifest",
         "Manifest length must be a non-negative integer"},
        {"archive digest upper case", [](json& d) { d["archive"]["sha256"] = std::string(64, 'C'); },
         "invalid_manifest", "Manifest needs a lower-case SHA-256 digest"},
        {"archive digest short", [](json& d) { d["archive"]["sha256"] = std::string(63, 'c'); }, "invalid_manifest",
         "Manifest needs a lower-case SHA-256 digest"},
        {"archive digest a number", [](json& d) { d["archive"]["sha256"] = 7; }, "invalid_manifest", generic},
        {"archive length 0", [](json& d) { d["archive"]["length"] = 0; }, "size_limit",
         "Snapshot exceeds archive size bounds"},
        {"archive length 2^42 + 1", [](json& d) { d["archive"]["length"] = two_to_42 + 1; }, "size_limit",
         "Snapshot exceeds archive size bounds"},
        {"archive not an object", [](json& d) { d["archive"] = "builds/a.tar.zst"; }, "invalid_manifest", generic},
        {"no files", [](json& d) { d["files"] = json::array(); }, "size_limit", "Package file count exceeds bounds"},
        {"files an object",
         [](json& d) {
             // An object with one member has a size of 1, which is within the count bound, so the
             // refusal shows that the container must be an array too.
             d["files"] = json::object({{"bin/app", 1}});
         },
         "size_limit", "Package file count exceeds bounds"},
        {"file entry not an object", [](json& d) { d["files"][1] = "lib/x/y.dat"; }, "invalid_manifest", generic},
        {"file without digest", [](json& d) { d["files"][1].erase("sha256"); }, "invalid_manifest", generic},
        {"path with a tab", [](json& d) { d["files"][1]["path"] = "lib/x\ty.dat"; }, "unsafe_path",
         "Path is not portable across supported platforms"},
        {"path not ASCII", [](json& d) { d["files"][1]["path"] = "lib/x/caf\xC3\xA9.dat"; }, "invalid_manifest",
         "The v1 package profile requires ASCII file paths"},
        {"path with DEL", [](json& d) { d["files"][1]["path"] = "lib/x/y\x7F.dat"; }, "invalid_manifest",
         "The v1 package profile requires ASCII file paths"},
        {"file length negative", [](json& d) { d["files"][1]["length"] = -1; }, "invalid_manifest",
         "Manifest length must be a non-negative integer"},
        {"mode 0777", [](json& d) { d["files"][1]["mode"] = 511; }, "invalid_manifest",
         "Package modes must be 0644 or 0755"},
        {"mode negative", [](json& d) { d["files"][1]["mode"] = -420; }, "invalid_manifest",
         "Package modes must be 0644 or 0755"},
        {"mode as text", [](json& d) { d["files"][1]["mode"] = "420"; }, "invalid_manifest", generic},
        {"file digest upper case", [](json& d) { d["files"][1]["sha256"] = std::string(64, 'B'); }, "invalid_manifest",
         "Manifest needs a lower-case SHA-256 digest"},
        {"executable not listed", [](json& d) { d["executable"] = "bin/other"; }, "invalid_manifest",
         "Declared executable is missing or not executable"},
        {"executable 0644", [](json& d) { d["files"][0]["mode"] = 420; }, "invalid_manifest",
         "Declared executable is missing or not executable"},
        {"executable in another case", [](json& d) { d["executable"] = "Bin/app"; }, "invalid_manifest",
         "Declared executable is missing or not executable"},
        {"expanded length off by one", [](json& d) { d["expanded_length"] = 61; }, "invalid_manifest",
         "Expanded length differs from file inventory"},
        {"expanded length negative", [](json& d) { d["expanded_length"] = -60; }, "invalid_manifest",
         "Manifest length must be a non-negative integer"},
        {"expanded length only inside archive",
         [](json& d) {
             // The copy has to come before the erase, since indexing an erased key on a mutable
             // document would insert null. The value stays correct at 60; only its place is wrong,
             // so parse must read it from the top level.
             d["archive"]["expanded_length"] = d["expanded_length"];
             d.erase("expanded_length");
         },
         "invalid_manifest", generic},
    });
}

// Every edit here breaks two rules at once, and the expected error belongs to the one checked
// first. Reordering the checks inside parse changes which error callers see and fails these cases.
TEST(SnapshotManifest, EarlierRuleWinsWhenTwoAreBroken) {
    expect_refused({
        {"schema before platform",
         [](json& d) {
             d["schema_version"] = 2;
             d["platform"] = "plan9";
         },
         "unsupported_schema", "Unsupported snapshot schema; nothing was rewritten"},
        {"platform before archive format",
         [](json& d) {
             d["platform"] = "plan9";
             d["archive"]["format"] = "zip";
         },
         "invalid_manifest", "Unknown snapshot platform"},
        {"archive digest before archive length bound",
         [](json& d) {
             // Zero is a well-formed length, so reading the field succeeds; the range is checked
             // only after the digest has been read.
             d["archive"]["length"] = 0;
             d["archive"]["sha256"] = std::string(64, 'C');
         },
         "invalid_manifest", "Manifest needs a lower-case SHA-256 digest"},
        {"archive bound before file count",
         [](json& d) {
             // Both broken rules give size_limit, so only the message tells which one fired.
             d["archive"]["length"] = 0;
             d["files"] = json::array();
         },
         "size_limit", "Snapshot exceeds archive size bounds"},
        {"ASCII before case collision", [](json& d) { d["files"][1]["path"] = "BIN/APP\xC3\xA9"; }, "invalid_manifest",
         "The v1 package profile requires ASCII file paths"},
        {"collision before the entry's mode",
         [](json& d) {
             // Differs from files[0], bin/app, only in case. The mode 511 (0777) in the same entry
             // is also invalid but must not be reported first.
             d["files"][1]["path"] = "BIN/APP";
             d["files"][1]["mode"] = 511;
         },
         "path_collision", "Package contains duplicate or case-colliding paths"},
        {"size bound before the entry's mode",
         [](json& d) {
             // files[0] has already contributed 10 bytes, so this entry takes the running total to
             // 2^42 + 10, and that is noticed before its mode is judged.
             d["files"][1]["length"] = two_to_42;
             d["files"][1]["mode"] = 511;
         },
         "size_limit", "Expanded package exceeds size bounds"},
        {"parent directory before missing executable",
         [](json& d) {
             // Makes the second entry a file named data while files[2] is still data/readme.txt,
             // which needs data to be a directory.
             d["files"][1]["path"] = "data";
             d["executable"] = "bin/none";
         },
         "path_collision", "Package file is another file's parent directory"},
        {"executable before expanded length",
         [](json& d) {
             d["executable"] = "bin/none";
             d["expanded_length"] = 1;
         },
         "invalid_manifest", "Declared executable is missing or not executable"},
    });
}

TEST(SnapshotManifest, CaseCollisionFamily) {
    // One set of paths to parse together, in inventory order, with the expected outcome.
    struct Collision {
        std::vector<std::string> paths;
        const char* message;  // nullptr: accepted
    };
    // Pairs such as Data with data/x appear in both orders because the result must not depend on
    // which entry comes first. Bin/Tool with bin/tool also has differing directories, yet the
    // full-path message wins. The accepted sets show that siblings may share a directory spelled
    // the same way, and that data.txt does not clash with the directory data, since paths are
    // compared by whole components.
    const std::vector<Collision> cases = {
        {{"bin/tool", "bin/tool"}, "Package contains duplicate or case-colliding paths"},
        {{"Bin/Tool", "bin/tool"}, "Package contains duplicate or case-colliding paths"},
        {{"Lib/a", "lib/b"}, "Package directories differ only in case"},
        {{"lib/a/X/1", "lib/a/x/2"}, "Package directories differ only in case"},
        {{"Data", "data/x"}, "Package directories differ only in case"},
        {{"data/x", "Data"}, "Package directories differ only in case"},
        {{"data", "data/x"}, "Package file is another file's parent directory"},
        {{"data/x", "data"}, "Package file is another file's parent directory"},
        {{"a/b", "a/b/c/d"}, "Package file is another file's parent directory"},
        {{"lib/a", "lib/b", "lib/c/d"}, nullptr},
        {{"Lib/a", "Lib/b"}, nullptr},
        {{"data.txt", "data/x"}, nullptr},
    };
    for (const auto& collision : cases) {
        std::vector<TestFile> files;
        std::string trace;
        for (const auto& path : collision.paths) {
            files.push_back({path, 1, 420});
            trace += path + " ";
        }
        // Names the set of paths in any failure, as the loop would otherwise report the same
        // source line for every case.
        SCOPED_TRACE(trace);
        const json document = with_files(files);
        if (collision.message == nullptr) {
            // The extra one is the bin/app entry that with_files adds.
            EXPECT_EQ(SnapshotManifest::parse(document).files.size(), collision.paths.size() + 1);
        } else {
            EXPECT_ZARNU_ERROR(SnapshotManifest::parse(document), "path_collision", collision.message);
        }
    }
}

TEST(SnapshotManifest, FileCountBound) {
    // Built in memory: the strict text reader is not what is under test here.
    json document = base_document();
    // A reference into document, so the entries pushed below grow the very array that is parsed.
    json& files = document["files"];
    // Starts from the three base files and adds f/3 to f/99999. Using the current size as the name
    // keeps paths unique, and zero lengths keep the total at 60, so the declared expanded_length
    // still holds and the count is the only limit approached.
    while (files.size() < 100000) {
        files.push_back({{"path", "f/" + std::to_string(files.size())},
                         {"length", 0},
                         {"mode", 420},
                         {"sha256", testing::test_digest()}});
    }
    EXPECT_EQ(SnapshotManifest::parse(document).files.size(), 100000u);

    // Entry 100001, valid in itself, is one past the inclusive bound.
    document["files"].push_back(
        {{"path", "f/extra"}, {"length", 0}, {"mode", 420}, {"sha256", testing::test_digest()}});
    EXPECT_ZARNU_ERROR(SnapshotManifest::parse(document), "size_limit", "Package file count exceeds bounds");
}

TEST(SnapshotManifest, ExpandedTotalBound) {
    // with_files adds one byte for bin/app, so the total is exactly 2^42.
    json document = with_files({{"a", two_to_42 - 1, 420}});
    EXPECT_EQ(SnapshotManifest::parse(document).expanded_length, two_to_42);

    // The running total may not pass 2^42, even where a later wrap would bring
    // the sum back into range.
    json overflow = with_files({{"a", two_to_42, 420}});
    // Here the same extra byte makes the total 2^42 + 1.
    EXPECT_ZARNU_ERROR(SnapshotManifest::parse(overflow), "size_limit", "Expanded package exceeds size bounds");
    // In 64-bit arithmetic 1 + (2^64 - 1) wraps to 0, and bin/app brings it to 1. A check made
    // only on the final sum would see 1 and accept it, so the bound has to hold at each addition.
    json wrap = with_files({{"a", 1, 420}, {"b", std::numeric_limits<std::uint64_t>::max(), 420}});
    EXPECT_ZARNU_ERROR(SnapshotManifest::parse(wrap), "size_limit", "Expanded package exceeds size bounds");
}

// Calls the two field helpers directly, for inputs that are awkward to reach through a whole
// manifest.
TEST(SnapshotManifest, FieldReaders) {
    EXPECT_EQ(size_value(json(std::uint64_t{7})), 7u);
    EXPECT_EQ(size_value(json(std::int64_t{0})), 0u);
    // size_value sets no upper bound of its own; the 2^42 limits are applied later by parse.
    EXPECT_EQ(size_value(json(std::numeric_limits<std::uint64_t>::max())), std::numeric_limits<std::uint64_t>::max());
    // No conversion is attempted: true does not count as 1, and 7.0 is refused although its value
    // is whole, because it is stored as floating point.
    for (const json& bad : {json(-1), json("7"), json(true), json(nullptr), json::object(), json::array(), json(7.0)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_ZARNU_ERROR(size_value(bad), "invalid_manifest", "Manifest length must be a non-negative integer");
    }

    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_EQ(sha256(json(digest)), digest);
    // The first two have the wrong length, 65 and 0. The last two have the right 64 characters, so
    // only the upper-case letters and the non-hex g can cause the refusal.
    for (const std::string& bad :
         {std::string(65, 'a'), std::string(), "0123456789ABCDEF" + digest.substr(16), std::string(63, 'a') + "g"}) {
        SCOPED_TRACE(bad);
        EXPECT_ZARNU_ERROR(sha256(json(bad)), "invalid_manifest", "Manifest needs a lower-case SHA-256 digest");
    }
    // Another type is left to the calling parser's generic sentence.
    EXPECT_THROW(sha256(json(1)), nlohmann::json::type_error);
}

}  // namespace
}  // namespace zarnu
