/*
 * Checks which game manifests the parser accepts, which it refuses, and which error it gives when
 * several rules are broken. The tests start from a valid document, mostly one with all the
 * optional parts filled in, change a field or two and parse the result. Refusals are tables of a
 * name, a change, an error code and a message, run through a shared helper, while accepted
 * variants go through a small local one. Many limits are tested from both sides, with the last
 * accepted value in one test and the first refused value in another. The order in which the rules
 * are applied counts as behaviour and has a table of its own.
 */
#include "domain/game_manifest.hpp"

#include <functional>

#include "broken_documents.hpp"
#include "package_documents.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using nlohmann::json;
using testing::BrokenCase;

constexpr const char* game_malformed = "Game manifest has missing or malformed fields";
constexpr const char* patch_alias = "Direct patch artifacts repeat or alias a snapshot";
// 2^42 is 4398046511104 bytes. It is inclusive: the tests accept it as an archive length and as
// the length of a patch's source and artifact, and refuse a patch artifact one byte longer.
constexpr std::uint64_t game_length_bound = std::uint64_t{1} << 42;
// The sealed form of an archive of 2^42 bytes. That archive has 2^26 = 67108864 chunks, whose
// 16-byte tags add 1073741824 bytes, and the header adds 96: 4398046511104 + 1073741824 + 96 =
// 4399120253024. It has to be worked out again if the bound, the chunk size or the tag size
// changes.
constexpr std::uint64_t max_sealed = 4399120253024;

// Only the sealed length and the decoder name vary between tests. Artifact and key get different
// targets and digests, so a parser that swapped them would be noticed.
json encrypted_block(std::uint64_t artifact_length, const std::string& format = "zarnu-chacha20-poly1305-v1") {
    return {{"format", format},
            {"artifact",
             {{"target", "sealed/build-2.bin"}, {"length", artifact_length}, {"sha256", testing::test_digest('d')}}},
            {"key", {{"target", "keys/build-2.key"}, {"length", 32}, {"sha256", testing::test_digest('e')}}}};
}

// Source and artifact differ in length and digest, so mixed-up fields show. The digests are the
// same for every patch made here, and documents with several patches are still accepted, so it is
// the targets that must differ, not the digests.
json patch(const std::string& source_build, const std::string& source_target, const std::string& artifact_target) {
    return {{"format", "zdelta-1"},
            {"source",
             {{"build_id", source_build},
              {"format", "tar.zst-v1"},
              {"target", source_target},
              {"length", 100},
              {"sha256", testing::test_digest('1')}}},
            {"artifact", {{"target", artifact_target}, {"length", 10}, {"sha256", testing::test_digest('2')}}}};
}

// A manifest with every optional part: presentation, notes, SDK, encryption, two patches.
json full_document() {
    json document = testing::game_document();
    document["presentation"] = {{"tagline", "Fast and small"}, {"monogram", "DG"}};
    // Holds LF, tab and CR on purpose: these control characters are allowed in release notes,
    // while the refusal table shows others turned down.
    document["release_notes"] = "Fixes:\n\t- crash on start\r\n";
    document["sdk"] = {{"required", true}, {"abi_version", 1}};
    // One full chunk: 65536 + 16 + 96 = 65648. This has to agree with the archive length in
    // game_document(), because the known decoder's length is checked against it.
    document["encrypted"] = encrypted_block(65648);
    // The patches start from two older builds, since a source build may appear once and may not be
    // build-2 itself. The second entry lets the tables break rules that compare one patch with
    // another.
    document["patches"] = json::array({patch("build-1", "builds/build-1.tar.zst", "patches/1-to-2.zd"),
                                       patch("build-0", "builds/build-0.tar.zst", "patches/0-to-2.zd")});
    return testing::reparsed(document);
}

void expect_game_refused(const std::vector<BrokenCase>& cases) {
    // Hands over the function and not a finished document, because the rows rely on an untouched
    // start: the first one in the table below replaces the whole document with an array.
    testing::expect_refused(cases, full_document, [](const json& document) { GameManifest::parse(document); });
}

// Builds a new full document on each call, so changes from one accepted variant do not add up with
// those of the next. The name appears in the trace if the parse throws.
void expect_accepted(const char* name, const std::function<void(json&)>& mutate) {
    SCOPED_TRACE(name);
    json document = full_document();
    mutate(document);
    EXPECT_NO_THROW(GameManifest::parse(document));
}

TEST(GameManifest, ParsesEveryPart) {
    const auto manifest = GameManifest::parse(full_document());
    EXPECT_EQ(manifest.build_id, "build-2");
    EXPECT_EQ(manifest.executable, "game/bin/demo");
    EXPECT_EQ(manifest.game_id, "demo-game");
    EXPECT_EQ(manifest.display_name, "Demo Game");
    EXPECT_EQ(manifest.release_notes, "Fixes:\n\t- crash on start\r\n");
    // The presentation block of this document has only a tagline and a monogram, so this value
    // must have been taken from the manifest's top-level display name.
    EXPECT_EQ(manifest.presentation.display_name, "Demo Game");
    EXPECT_EQ(manifest.presentation.tagline, "Fast and small");
    EXPECT_EQ(manifest.presentation.monogram, "DG");
    EXPECT_TRUE(manifest.sdk_required);

    // An ASSERT, because the lines below dereference the optional. The size check on the patches
    // guards the indexing in the same way.
    ASSERT_TRUE(manifest.encrypted.has_value());
    EXPECT_EQ(manifest.encrypted->format, "zarnu-chacha20-poly1305-v1");
    EXPECT_EQ(manifest.encrypted->artifact_target, "sealed/build-2.bin");
    EXPECT_EQ(manifest.encrypted->artifact_sha256, testing::test_digest('d'));
    EXPECT_EQ(manifest.encrypted->key_target, "keys/build-2.key");
    EXPECT_EQ(manifest.encrypted->key_sha256, testing::test_digest('e'));
    EXPECT_EQ(manifest.encrypted->artifact_length, 65648u);

    ASSERT_EQ(manifest.patches.size(), 2u);
    const auto& first = manifest.patches[0];
    EXPECT_EQ(first.format, "zdelta-1");
    EXPECT_EQ(first.source_build_id, "build-1");
    EXPECT_EQ(first.source_target, "builds/build-1.tar.zst");
    EXPECT_EQ(first.source_sha256, testing::test_digest('1'));
    EXPECT_EQ(first.source_length, 100u);
    EXPECT_EQ(first.artifact_target, "patches/1-to-2.zd");
    EXPECT_EQ(first.artifact_sha256, testing::test_digest('2'));
    EXPECT_EQ(first.artifact_length, 10u);
    // The patches keep the order of the document, newest source first here.
    EXPECT_EQ(manifest.patches[1].source_build_id, "build-0");
}

TEST(GameManifest, OptionalPartsMayBeAbsent) {
    const auto manifest = GameManifest::parse(testing::game_document());
    EXPECT_EQ(manifest.release_notes, "");
    EXPECT_FALSE(manifest.sdk_required);
    EXPECT_FALSE(manifest.encrypted.has_value());
    EXPECT_TRUE(manifest.patches.empty());
    // Without a presentation block a monogram is still supplied. It matches the first letter of
    // the display name "Demo Game", where the full document gave "DG".
    EXPECT_EQ(manifest.presentation.monogram, "D");
    EXPECT_FALSE(manifest.presentation.artwork.has_value());

    expect_accepted("SDK not required, no ABI", [](json& d) { d["sdk"] = {{"required", false}}; });
    // ABI 9 passes because the version counts only when the SDK is required. The refusal table
    // shows that a required SDK with ABI 2 is turned down.
    expect_accepted("SDK not required, ABI ignored", [](json& d) {
        d["sdk"] = {{"required", false}, {"abi_version", 9}};
    });
    // An empty list is as good as none, but it must be a list: the refusal table turns down an
    // empty object here.
    expect_accepted("no patches", [](json& d) { d["patches"] = json::array(); });
    // The last accepted length. The table below refuses 201 bytes, and the release notes and
    // decoder name that follow are paired in the same way with 16385 and 81 bytes.
    expect_accepted("display name of 200 bytes", [](json& d) { d["display_name"] = std::string(200, 'n'); });
    expect_accepted("release notes of 16384 bytes",
                    [](json& d) { d["release_notes"] = std::string(16381, 'r') + "\n\t\r"; });
    // The byte C2 begins the two-byte form of the C1 controls, as in the refused C2 85. Here
    // nothing follows it, so the scan for controls must stop at the end of the text and not read a
    // second byte.
    expect_accepted("release notes ending in a lead byte", [](json& d) { d["release_notes"] = "ok \xC2"; });
    expect_accepted("decoder name of 80 bytes", [](json& d) { d["encrypted"]["format"] = std::string(80, 'x'); });
}

// The sealed length must be exactly plain + 16 × chunks + 96. One byte past a full chunk starts
// another: 65536 gives 65536 + 16 + 96 = 65648, but 65537 gives 65537 + 32 + 96 = 65665.
TEST(GameManifest, EncryptedLengthFollowsFixedChunks) {
    struct Sealed {
        std::uint64_t plain;
        std::uint64_t sealed;
    };
    // 96 bytes of header and a 16-byte tag for every started 65536-byte chunk.
    for (const auto& [plain, sealed] : std::vector<Sealed>{
             {1, 113}, {65535, 65647}, {65536, 65648}, {65537, 65665}, {131072, 131200}, {game_length_bound, max_sealed}}) {
        SCOPED_TRACE(plain);
        json document = full_document();
        // Both lengths have to be set together, since the parser works out the sealed length from
        // the archive's own length.
        document["archive"]["length"] = plain;
        document["encrypted"]["artifact"]["length"] = sealed;
        EXPECT_EQ(GameManifest::parse(document).encrypted->artifact_length, sealed);
        // The formula allows no slack, so one byte less and one byte more are both refused. For a
        // plain length of 1 the lower value is 112, still above the outer minimum of 97, so the
        // chunk rule is the one that answers.
        for (const auto wrong : {sealed - 1, sealed + 1}) {
            document["encrypted"]["artifact"]["length"] = wrong;
            // Past the sealed form of the largest archive the outer bound speaks first.
            EXPECT_ZARNU_ERROR(GameManifest::parse(document), "invalid_manifest",
                               wrong > max_sealed
                                   ? "Encrypted archive/key exceeds its bound"
                                   : "Encrypted archive length differs from its fixed authenticated chunks");
        }
    }

    // Another decoder has only the outer bounds.
    json other = full_document();
    // The known decoder would need 65648 bytes for this archive, so 97 passes only because the
    // formula is tied to the decoder's name. An unknown name is no error in itself.
    other["encrypted"] = encrypted_block(97, "zarnu-other-v2");
    EXPECT_EQ(GameManifest::parse(other).encrypted->artifact_length, 97u);
    other["encrypted"]["artifact"]["length"] = max_sealed;
    EXPECT_NO_THROW(GameManifest::parse(other));
    // The outer range is 97 to max_sealed with both ends included. These are the nearest values
    // outside it, and they get the same message.
    for (const auto outside : {std::uint64_t{96}, max_sealed + 1}) {
        SCOPED_TRACE(outside);
        other["encrypted"]["artifact"]["length"] = outside;
        EXPECT_ZARNU_ERROR(GameManifest::parse(other), "invalid_manifest", "Encrypted archive/key exceeds its bound");
    }
}

// Each row makes one change to a valid document and expects an exact code and message. Rules may
// share a text, so the name of the row tells which one failed. A new rule in the parser also needs
// full_document() to satisfy it, or the other rows would stop at the wrong place.
TEST(GameManifest, RefusesEachBrokenRule) {
    expect_game_refused({
        {"an array", [](json& d) { d = json::array(); }, "unsupported_schema",
         "Unsupported game manifest schema; nothing was rewritten"},
        {"schema 2", [](json& d) { d["schema_version"] = 2; }, "unsupported_schema",
         "Unsupported game manifest schema; nothing was rewritten"},
        {"minimum launcher 2", [](json& d) { d["minimum_launcher"] = 2; }, "launcher_incompatible",
         "This build needs a different launcher protocol"},
        {"minimum launcher as text", [](json& d) { d["minimum_launcher"] = "1"; }, "launcher_incompatible",
         "This build needs a different launcher protocol"},
        {"no minimum launcher", [](json& d) { d.erase("minimum_launcher"); }, "invalid_manifest", game_malformed},
        {"snapshot platform", [](json& d) { d["platform"] = "plan9"; }, "invalid_manifest",
         "Unknown snapshot platform"},
        {"snapshot key missing", [](json& d) { d.erase("expanded_length"); }, "invalid_manifest",
         "Snapshot manifest has missing or malformed fields"},
        {"game id upper case", [](json& d) { d["game_id"] = "Demo"; }, "invalid_identity",
         "Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"game id reserved", [](json& d) { d["game_id"] = "aux"; }, "unsafe_path",
         "Path uses a reserved platform name"},
        {"no game id", [](json& d) { d.erase("game_id"); }, "invalid_manifest", game_malformed},
        {"empty display name", [](json& d) { d["display_name"] = ""; }, "invalid_manifest",
         "Game display name is missing or too long"},
        {"display name of 201 bytes", [](json& d) { d["display_name"] = std::string(201, 'n'); }, "invalid_manifest",
         "Game display name is missing or too long"},
        {"display name a number", [](json& d) { d["display_name"] = 5; }, "invalid_manifest", game_malformed},
        {"display name with LF", [](json& d) { d["display_name"] = "Demo\nGame"; }, "invalid_presentation",
         "Game presentation contains unsupported control characters"},
        {"presentation null", [](json& d) { d["presentation"] = nullptr; }, "invalid_presentation",
         "Game presentation must be an object"},
        {"presentation a list", [](json& d) { d["presentation"] = json::array(); }, "invalid_presentation",
         "Game presentation must be an object"},
        {"presentation with a title", [](json& d) { d["presentation"]["title"] = "Demo"; }, "invalid_presentation",
         "Unknown game presentation field"},
        {"release notes of 16385 bytes", [](json& d) { d["release_notes"] = std::string(16385, 'r'); },
         "invalid_manifest", "Release notes exceed 16 KiB"},
        {"release notes with a bell", [](json& d) { d["release_notes"] = "ding\x07"; }, "invalid_manifest",
         "Release notes contain unsupported control characters"},
        {"release notes with a C1 control", [](json& d) { d["release_notes"] = "a\xC2\x85z"; }, "invalid_manifest",
         "Release notes contain unsupported control characters"},
        {"release notes with DEL", [](json& d) { d["release_notes"] = "a\x7F"; }, "invalid_manifest",
         "Release notes contain unsupported control characters"},
        {"release notes a number", [](json& d) { d["release_notes"] = 1; }, "invalid_manifest", game_malformed},
        {"SDK a boolean", [](json& d) { d["sdk"] = true; }, "invalid_manifest", "SDK capability must be explicit"},
        {"SDK required 1",
         [](json& d) {
             // 1 is a JSON number, not a boolean, and must not be taken for true. A missing
             // "required" gets a different message, that of a malformed manifest.
             d["sdk"] = {{"required", 1}};
         },
         "invalid_manifest", "SDK capability must be explicit"},
        {"SDK without required", [](json& d) { d["sdk"] = json::object(); }, "invalid_manifest", game_malformed},
        {"SDK required without ABI", [](json& d) { d["sdk"].erase("abi_version"); }, "invalid_manifest", game_malformed},
        {"SDK ABI 2", [](json& d) { d["sdk"]["abi_version"] = 2; }, "sdk_incompatible",
         "Game needs an unsupported SDK ABI"},
        {"encrypted not an object", [](json& d) { d["encrypted"] = "sealed"; }, "invalid_manifest",
         "Unknown encrypted archive field"},
        {"encrypted without key", [](json& d) { d["encrypted"].erase("key"); }, "invalid_manifest",
         "Unknown encrypted archive field"},
        {"encrypted with a fourth member", [](json& d) { d["encrypted"]["note"] = 1; }, "invalid_manifest",
         "Unknown encrypted archive field"},
        {"empty decoder name", [](json& d) { d["encrypted"]["format"] = ""; }, "invalid_manifest",
         "Invalid encrypted archive decoder name"},
        {"decoder name of 81 bytes", [](json& d) { d["encrypted"]["format"] = std::string(81, 'x'); },
         "invalid_manifest", "Invalid encrypted archive decoder name"},
        {"decoder name a number", [](json& d) { d["encrypted"]["format"] = 1; }, "invalid_manifest", game_malformed},
        {"artifact with a fourth member", [](json& d) { d["encrypted"]["artifact"]["note"] = 1; }, "invalid_manifest",
         "Unknown encrypted artifact/key descriptor field"},
        {"key with another third member",
         [](json& d) {
             // One member goes and another comes, so the count stays at three. A check that only
             // counted members would let this through.
             d["encrypted"]["key"].erase("sha256");
             d["encrypted"]["key"]["digest"] = testing::test_digest();
         },
         "invalid_manifest", "Unknown encrypted artifact/key descriptor field"},
        {"key not an object", [](json& d) { d["encrypted"]["key"] = "keys/k"; }, "invalid_manifest",
         "Unknown encrypted artifact/key descriptor field"},
        {"artifact target unsafe", [](json& d) { d["encrypted"]["artifact"]["target"] = "sealed/../x"; }, "unsafe_path",
         "Path contains an unsafe component"},
        {"artifact target is the archive in another case",
         [](json& d) { d["encrypted"]["artifact"]["target"] = "Builds/Build-2.tar.zst"; }, "invalid_manifest",
         "Encrypted artifact/key aliases the full snapshot"},
        {"key target is the archive", [](json& d) { d["encrypted"]["key"]["target"] = "builds/build-2.tar.zst"; },
         "invalid_manifest", "Encrypted artifact/key aliases the full snapshot"},
        {"key target is the artifact in another case",
         [](json& d) { d["encrypted"]["key"]["target"] = "SEALED/build-2.bin"; }, "invalid_manifest",
         "Encrypted artifact/key aliases the full snapshot"},
        {"artifact length negative", [](json& d) { d["encrypted"]["artifact"]["length"] = -1; }, "invalid_manifest",
         "Manifest length must be a non-negative integer"},
        {"key digest upper case", [](json& d) { d["encrypted"]["key"]["sha256"] = std::string(64, 'E'); },
         "invalid_manifest", "Manifest needs a lower-case SHA-256 digest"},
        {"artifact of 96 bytes", [](json& d) { d["encrypted"]["artifact"]["length"] = 96; }, "invalid_manifest",
         "Encrypted archive/key exceeds its bound"},
        {"key of 31 bytes", [](json& d) { d["encrypted"]["key"]["length"] = 31; }, "invalid_manifest",
         "Encrypted archive/key exceeds its bound"},
        {"key of 33 bytes", [](json& d) { d["encrypted"]["key"]["length"] = 33; }, "invalid_manifest",
         "Encrypted archive/key exceeds its bound"},
        {"key length as text", [](json& d) { d["encrypted"]["key"]["length"] = "32"; }, "invalid_manifest",
         "Manifest length must be a non-negative integer"},
        {"sealed length off", [](json& d) { d["encrypted"]["artifact"]["length"] = 65649; }, "invalid_manifest",
         "Encrypted archive length differs from its fixed authenticated chunks"},
        {"patches an object", [](json& d) { d["patches"] = json::object(); }, "invalid_manifest",
         "Direct patch list exceeds its bound"},
        {"nine patches",
         [](json& d) {
             // One more than the eight accepted further down. The entries are otherwise valid,
             // with their own source builds, from build-10 to build-18, and their own targets, so
             // only the number of them is wrong.
             d["patches"] = json::array();
             for (int i = 0; i < 9; ++i) {
                 const auto n = std::to_string(i + 10);
                 d["patches"].push_back(patch("build-" + n, "builds/" + n + ".tar.zst", "patches/" + n + ".zd"));
             }
         },
         "invalid_manifest", "Direct patch list exceeds its bound"},
        {"patch not an object", [](json& d) { d["patches"][0] = "patch"; }, "invalid_manifest",
         "Unknown direct patch field"},
        {"patch with a fourth member", [](json& d) { d["patches"][0]["note"] = 1; }, "invalid_manifest",
         "Unknown direct patch field"},
        {"patch with another third member",
         [](json& d) {
             // The count is still three, so this gets past the check for extra members and fails
             // on the absent name. For patches that is a "Missing" message, while the encrypted
             // descriptors above answer "Unknown" in both cases.
             d["patches"][0].erase("artifact");
             d["patches"][0]["output"] = json::object();
         },
         "invalid_manifest", "Missing direct patch field"},
        {"source with a sixth member", [](json& d) { d["patches"][0]["source"]["note"] = 1; }, "invalid_manifest",
         "Unknown direct patch field"},
        {"source not an object", [](json& d) { d["patches"][0]["source"] = "build-1"; }, "invalid_manifest",
         "Unknown direct patch field"},
        {"artifact without digest but another third member",
         [](json& d) {
             // The same swap one level deeper: the artifact keeps three members but lacks its
             // digest.
             d["patches"][0]["artifact"].erase("sha256");
             d["patches"][0]["artifact"]["digest"] = testing::test_digest();
         },
         "invalid_manifest", "Missing direct patch field"},
        {"patch format upper case", [](json& d) { d["patches"][0]["format"] = "ZDelta"; }, "invalid_identity",
         "Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"patch from another format", [](json& d) { d["patches"][0]["source"]["format"] = "zip"; }, "invalid_manifest",
         "A direct patch must start from a full snapshot"},
        {"patch from its own build", [](json& d) { d["patches"][1]["source"]["build_id"] = "build-2"; },
         "invalid_manifest", "Direct patch repeats its source or targets its own build"},
        {"two patches from one build", [](json& d) { d["patches"][1]["source"]["build_id"] = "build-1"; },
         "invalid_manifest", "Direct patch repeats its source or targets its own build"},
        {"source build not an identifier", [](json& d) { d["patches"][0]["source"]["build_id"] = "build 1"; },
         "invalid_identity", "Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"source target absolute", [](json& d) { d["patches"][0]["source"]["target"] = "/builds/1.tar.zst"; },
         "unsafe_path", "Path must be a safe relative path"},
        {"source length negative", [](json& d) { d["patches"][0]["source"]["length"] = -5; }, "invalid_manifest",
         "Manifest length must be a non-negative integer"},
        {"artifact digest short", [](json& d) { d["patches"][0]["artifact"]["sha256"] = "abc"; }, "invalid_manifest",
         "Manifest needs a lower-case SHA-256 digest"},
        {"source is the archive", [](json& d) { d["patches"][0]["source"]["target"] = "builds/build-2.tar.zst"; },
         "invalid_manifest", patch_alias},
        {"artifact is the archive", [](json& d) { d["patches"][0]["artifact"]["target"] = "builds/build-2.tar.zst"; },
         "invalid_manifest", patch_alias},
        {"artifact is the source", [](json& d) { d["patches"][0]["artifact"]["target"] = "builds/build-1.tar.zst"; },
         "invalid_manifest", patch_alias},
        {"artifacts of two patches equal", [](json& d) { d["patches"][1]["artifact"]["target"] = "patches/1-to-2.zd"; },
         "invalid_manifest", patch_alias},
        {"artifacts of two patches differ only in case",
         [](json& d) { d["patches"][1]["artifact"]["target"] = "Patches/1-To-2.ZD"; }, "invalid_manifest", patch_alias},
        {"source length 0", [](json& d) { d["patches"][0]["source"]["length"] = 0; }, "size_limit",
         "Direct patch input exceeds its size bounds"},
        {"artifact length above 2^42", [](json& d) { d["patches"][1]["artifact"]["length"] = game_length_bound + 1; },
         "size_limit", "Direct patch input exceeds its size bounds"},
    });
}

// These are the accepted neighbours of the aliasing rows above. They differ from the encrypted
// block, where an artifact target that equals the archive's in another case is refused. Folding
// the case in these comparisons as well would turn down manifests that are accepted today.
TEST(GameManifest, PatchComparisonsWithinOnePatchAreExact) {
    // Only artifacts of different patches are compared after folding; within
    // one patch, and against the archive, the targets are compared byte for byte.
    expect_accepted("source equals the archive only after folding",
                    [](json& d) { d["patches"][0]["source"]["target"] = "Builds/Build-2.tar.zst"; });
    expect_accepted("artifact equals the archive only after folding",
                    [](json& d) { d["patches"][0]["artifact"]["target"] = "BUILDS/build-2.tar.zst"; });
    expect_accepted("artifact equals its source only after folding",
                    [](json& d) { d["patches"][0]["artifact"]["target"] = "Builds/build-1.tar.zst"; });
    // Two patches may name the same source target as long as their source builds differ. The rule
    // on repeated sources looks at the build id, and the rule across patches looks at the
    // artifacts.
    expect_accepted("source targets shared by two patches",
                    [](json& d) { d["patches"][1]["source"]["target"] = "builds/build-1.tar.zst"; });
    // The largest list allowed. Numbering from 10 keeps the builds clear of build-2, which the
    // manifest itself describes and which no patch may start from.
    expect_accepted("eight patches", [](json& d) {
        d["patches"] = json::array();
        for (int i = 0; i < 8; ++i) {
            const auto n = std::to_string(i + 10);
            d["patches"].push_back(patch("build-" + n, "builds/" + n + ".tar.zst", "patches/" + n + ".zd"));
        }
    });
    expect_accepted("lengths at 2^42", [](json& d) {
        // Both lengths at once, to show that the bound is inclusive and applies to each file on
        // its own: their sum of 2^43 is not refused.
        d["patches"][0]["source"]["length"] = game_length_bound;
        d["patches"][0]["artifact"]["length"] = game_length_bound;
    });
}

// Each row breaks two rules and expects the error of the one applied first. Together they fix the
// order: schema, launcher, snapshot, then game id, and after the snapshot the display name,
// presentation, release notes, SDK, encryption and patches. Moving a check in the parser changes
// which error is reported, even when the same manifests are refused.
TEST(GameManifest, EarlierRuleWinsWhenTwoAreBroken) {
    expect_game_refused({
        {"schema before minimum launcher",
         [](json& d) {
             d["schema_version"] = 3;
             d["minimum_launcher"] = 2;
         },
         "unsupported_schema", "Unsupported game manifest schema; nothing was rewritten"},
        {"minimum launcher before any snapshot key",
         [](json& d) {
             // The snapshot part is broken twice, by a missing build id and an empty file list,
             // and the launcher version still answers. A manifest meant for another launcher is
             // thus reported as such, whatever else in it this parser cannot read.
             d["minimum_launcher"] = 2;
             d.erase("build_id");
             d["files"] = json::array();
         },
         "launcher_incompatible", "This build needs a different launcher protocol"},
        {"snapshot before game id",
         [](json& d) {
             // The unsupported archive format is reported first, although "Demo" alone would give
             // invalid_identity.
             d["archive"]["format"] = "zip";
             d["game_id"] = "Demo";
         },
         "invalid_manifest", "Unsupported snapshot format"},
        {"display name before presentation",
         [](json& d) {
             d["display_name"] = "";
             d["presentation"] = nullptr;
         },
         "invalid_manifest", "Game display name is missing or too long"},
        {"presentation before release notes",
         [](json& d) {
             // The oversized notes alone would give invalid_manifest, so the code as well as the
             // message shows which check came first.
             d["presentation"] = nullptr;
             d["release_notes"] = std::string(16385, 'r');
         },
         "invalid_presentation", "Game presentation must be an object"},
        {"release notes before SDK",
         [](json& d) {
             d["release_notes"] = "\x01";
             d["sdk"]["abi_version"] = 2;
         },
         "invalid_manifest", "Release notes contain unsupported control characters"},
        {"SDK before encryption",
         [](json& d) {
             // The empty decoder name would be refused with invalid_manifest. The SDK's own code
             // shows that the encrypted block had not been judged yet.
             d["sdk"]["abi_version"] = 2;
             d["encrypted"]["format"] = "";
         },
         "sdk_incompatible", "Game needs an unsupported SDK ABI"},
        {"encryption before patches",
         [](json& d) {
             d["encrypted"]["key"]["length"] = 31;
             // Text in place of the list would fail the patch rule at once, so this row also shows
             // that the patches are not examined before the encrypted block has passed.
             d["patches"] = "none";
         },
         "invalid_manifest", "Encrypted archive/key exceeds its bound"},
        {"aliasing before lengths",
         [](json& d) {
             // Equals the artifact's target "sealed/build-2.bin" once the case is folded. The
             // artifact length of 1 is below the minimum of 97, but lengths come after the
             // comparison of targets.
             d["encrypted"]["key"]["target"] = "sealed/BUILD-2.bin";
             d["encrypted"]["artifact"]["length"] = 1;
         },
         "invalid_manifest", "Encrypted artifact/key aliases the full snapshot"},
        {"artifact bound before the key length is read",
         [](json& d) {
             d["encrypted"]["artifact"]["length"] = 96;
             // Read as a length, this text would give "Manifest length must be a non-negative
             // integer". The bound message shows that the artifact's length is judged before the
             // key's length is looked at.
             d["encrypted"]["key"]["length"] = "thirty-two";
         },
         "invalid_manifest", "Encrypted archive/key exceeds its bound"},
        {"outer bound before the chunk formula", [](json& d) { d["encrypted"]["artifact"]["length"] = game_length_bound * 2; },
         "invalid_manifest", "Encrypted archive/key exceeds its bound"},
        {"patch fields before patch format",
         [](json& d) {
             // The space and capitals would give invalid_identity, but the extra member in the
             // artifact is found first, so the shape of a patch is checked before its values.
             d["patches"][0]["format"] = "Bad Format";
             d["patches"][0]["artifact"]["note"] = 1;
         },
         "invalid_manifest", "Unknown direct patch field"},
        {"source repeat before target aliasing",
         [](json& d) {
             // The second patch now repeats both the source build and the artifact target of the
             // first. The repeated build is reported, so sources are compared before targets.
             d["patches"][1]["source"]["build_id"] = "build-1";
             d["patches"][1]["artifact"]["target"] = "patches/1-to-2.zd";
         },
         "invalid_manifest", "Direct patch repeats its source or targets its own build"},
        {"target aliasing before sizes",
         [](json& d) {
             // The length of 0 alone would give size_limit, so the aliasing message shows that
             // targets are compared before sizes.
             d["patches"][0]["source"]["target"] = "builds/build-2.tar.zst";
             d["patches"][0]["source"]["length"] = 0;
         },
         "invalid_manifest", patch_alias},
    });
}

}  // namespace
}  // namespace zarnu
