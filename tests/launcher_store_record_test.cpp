/*
 * Checks the launcher's installation record and the lock that guards its state, working on real
 * files in a temporary folder. Most record tests write the text directly, bypassing the store, and
 * then see what load, selection, status and save make of it. Records are compared as whole texts,
 * which works because the helpers build them in the same compact, sorted form that the store
 * writes. The lock tests let another holder take bootstrap.lock first and then ask the store for
 * it.
 */
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "domain/json.hpp"
#include "lock_holders.hpp"
#include "platform/files/file_lock.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::LockHolder;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Identities in these records are 64 lower-case hex digits; the refused rows show that 63 digits
// or one upper-case letter is too far off. The nonce below has 32.
const std::string sha_a(64, 'a');
const std::string sha_b(64, 'b');
const std::string attempt_nonce(32, 'c');

// The keys stand in alphabetical order without spaces, as the JSON library prints an object, so
// the result can be matched against dumped text.
std::string reference(const std::string& sha, const std::string& build = "build-1") {
    return R"({"build_id":")" + build + R"(","manifest_sha256":")" + sha + R"("})";
}

// A stored record with every slot given as JSON text.
std::string store_record_text(const std::string& active = "null", const std::string& attempt = "null",
                        const std::string& candidate = "null", const std::string& failed = "null",
                        const std::string& generation = "1", const std::string& rollback = "null") {
    // Arguments go in as raw JSON, so a row can supply a number, a text or a broken object for any
    // slot it sets. The default generation is 1 because a stored 0 is refused.
    return R"({"active":)" + active + R"(,"attempt":)" + attempt + R"(,"candidate":)" + candidate +
           R"(,"failed_candidate":)" + failed + R"(,"format":"zarnu-launcher-store-v1","generation":)" +
           generation + R"(,"rollback":)" + rollback + R"(,"schema_version":1})";
}

class LauncherStoreRecordTest : public ::testing::Test {
protected:
    TempDir dir;
    // Members are initialised in the order they are declared: the store needs dir, and record_path
    // needs the store. Reordering them would read a member that is not built yet.
    LauncherStore store{dir / "data"};
    fs::path record_path = store.launcher / "installation.json";

    // Writes past the store, so texts that save would not produce can be put in place.
    void store_record(const std::string& text) { write_text(record_path, text); }
};

// With no file, load answers with an empty record of generation 0 and creates nothing. That 0
// exists only in memory: each save writes the loaded generation plus one, so the file starts at 1
// and the next load and save make it 2.
TEST_F(LauncherStoreRecordTest, MissingRecordLoadsDefaultAndSavesRaiseGeneration) {
    const auto record = store.load();
    EXPECT_EQ(record.to_json().dump(),
              R"({"active":null,"attempt":null,"candidate":null,"failed_candidate":null,)"
              R"("format":"zarnu-launcher-store-v1","generation":0,"rollback":null,"schema_version":1})");
    EXPECT_FALSE(fs::exists(record_path));

    store.save(record);
    EXPECT_EQ(record.generation, 0u) << "the caller's copy is left alone";
    EXPECT_EQ(read_text(record_path), store_record_text("null", "null", "null", "null", "1"));
    // Mode 0600: only the owner may read or write the record.
    EXPECT_EQ(fs::status(record_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    store.save(store.load());
    EXPECT_EQ(store.load().generation, 2u);
}

struct RefusedRecord {
    const char* what;
    std::string text;
    std::string code;
    // Empty where only the code is checked.
    std::string message;
    // True if selection() answers with no value for this record, false if it raises the same code
    // as load().
    bool selection_empty;
};

const std::string malformed = "Launcher installation record is malformed; it was preserved";
const std::string unknown_state = "Unknown launcher state was preserved";
const std::string bad_identity = "Launcher manifest identity is invalid";
const std::string contradictory = "Launcher candidate/startup state is contradictory";
const std::string bad_build = "Game and build IDs use lower-case letters, digits, dots and hyphens";

std::vector<RefusedRecord> refused_records() {
    // A well-formed attempt, so that in the row pairing it with a candidate only the combination
    // can be at fault.
    const auto attempt = R"({"nonce":")" + attempt_nonce + R"(","reference":)" + reference(sha_a) + "}";
    // Schema 2 without a format counts as unknown state, while schema 1 without one is malformed.
    // An attempt may not stand beside a candidate and must name a reference. The last row gives
    // the length 5 explicitly, since a string made from the bare literal would stop at the NUL and
    // add nothing.
    return {
        {"newer schema without format", R"({"schema_version":2,"generation":1})", "unsupported_schema", unknown_state, true},
        {"other format", R"({"format":"zarnu-launcher-store-v2","generation":1,"schema_version":1})",
         "unsupported_schema", unknown_state, true},
        {"schema as text", R"({"format":"zarnu-launcher-store-v1","schema_version":"1"})", "unsupported_schema",
         unknown_state, true},
        {"current schema without format", R"({"schema_version":1,"generation":1})", "launcher_state", malformed,
         true},
        {"not an object", "[1,2]", "launcher_state", malformed, true},
        {"slot missing", R"({"active":null,"attempt":null,"candidate":null,"failed_candidate":null,)"
                         R"("format":"zarnu-launcher-store-v1","generation":1,"schema_version":1})",
         "launcher_state", malformed, true},
        {"reference is a number", store_record_text("7"), "launcher_state", malformed, true},
        {"reference without build", store_record_text(R"({"manifest_sha256":")" + sha_a + R"("})"), "launcher_state",
         malformed, true},
        {"failure without reference", store_record_text("null", "null", "null", R"({"problem":"x"})"), "launcher_state",
         malformed, true},
        {"upper-case identity", store_record_text(reference(std::string(63, 'a') + "A")), "launcher_state", bad_identity,
         true},
        {"short identity in rollback", store_record_text("null", "null", "null", "null", "1", reference(sha_a.substr(1))),
         "launcher_state", bad_identity, true},
        {"bad nonce", store_record_text("null", R"({"nonce":"XYZ","reference":)" + reference(sha_a) + "}"),
         "launcher_state", "Launcher startup identity is invalid", true},
        {"attempt beside a candidate", store_record_text("null", attempt, reference(sha_b)), "launcher_state",
         contradictory, true},
        {"attempt without reference", store_record_text("null", R"({"nonce":")" + attempt_nonce + R"(","reference":null})"),
         "launcher_state", contradictory, true},
        {"generation zero", store_record_text("null", "null", "null", "null", "0"), "invalid_version",
         "Metadata version must be positive", false},
        {"negative generation", store_record_text("null", "null", "null", "null", "-1"), "invalid_version",
         "Metadata version must be a positive integer", false},
        {"generation as text", store_record_text("null", "null", "null", "null", "\"1\""), "invalid_version",
         "Metadata version must be a positive integer", false},
        {"upper-case build", store_record_text(reference(sha_a, "Build-1")), "invalid_identity", bad_build, false},
        {"repeated key", R"({"active":null,"active":null})", "duplicate_key", "", false},
        {"junk after a NUL byte", store_record_text() + std::string("\0junk", 5), "invalid_json", "", true},
    };
}

// For unsupported_schema, launcher_state and invalid_json the selection is merely empty; for
// invalid_version, invalid_identity and duplicate_key it raises. Callers of selection() therefore
// have to handle both outcomes.
TEST_F(LauncherStoreRecordTest, RefusedRecordsStayAndEmptyTheSelectionOnlyForUnreadableState) {
    for (const auto& refused : refused_records()) {
        SCOPED_TRACE(refused.what);
        store_record(refused.text);
        // Written out instead of using the macro because the message is compared only in rows that
        // give one.
        try {
            store.load();
            // Without this an accepted record would skip the catch block and its checks unnoticed.
            ADD_FAILURE() << "record accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, refused.code) << error.what();
            if (!refused.message.empty()) {
                EXPECT_EQ(std::string(error.what()), refused.message);
            }
        }
        if (refused.selection_empty) {
            EXPECT_FALSE(store.selection().has_value());
        } else {
            EXPECT_ZARNU_CODE(store.selection(), refused.code);
        }
        // Status raises for each of these rows, including those where the selection is just empty,
        // so the problem stays visible to whoever asks for it.
        EXPECT_ZARNU_CODE(store.status(), refused.code);
        // Compared after load, selection and status have all run: none of them may repair, rewrite
        // or remove a record they refuse.
        EXPECT_EQ(read_text(record_path), refused.text);
    }
}

TEST_F(LauncherStoreRecordTest, UnreadableRecordFiles) {
    store_record("{\"active\":");
    EXPECT_ZARNU_CODE(store.load(), "invalid_json");
    EXPECT_FALSE(store.selection().has_value());

    // Trailing spaces are valid JSON, so only the length can be the reason for the refusal.
    store_record(store_record_text() + std::string(32768, ' '));
    EXPECT_ZARNU_ERROR(store.load(), "size_limit", "File exceeds read limit");
    EXPECT_FALSE(store.selection().has_value());

    // A record exactly at the bound is still read.
    const auto exact = store_record_text();
    // Pads the record to exactly 32768 bytes, the largest size that load takes.
    store_record(exact + std::string(32768 - exact.size(), ' '));
    EXPECT_EQ(store.load().generation, 1u);

    // The old file must go before a link can take its name. The link's target holds a valid
    // record, so the refusal is due to the link, and here selection() raises instead of coming
    // back empty.
    fs::remove(record_path);
    write_text(dir / "elsewhere.json", store_record_text());
    fs::create_symlink(dir / "elsewhere.json", record_path);
    EXPECT_ZARNU_CODE(store.load(), "unsafe_path");
    EXPECT_ZARNU_CODE(store.selection(), "unsafe_path");
}

// Keys the store does not know, at the top level or inside a slot, have to survive load and save,
// so that this version does not strip what a later one wrote.
TEST_F(LauncherStoreRecordTest, AcceptedRecordsKeepWhatTheyHold) {
    const auto attempt = R"({"nonce":")" + attempt_nonce + R"(","reference":)" + reference(sha_a) + "}";
    // The extra key channel sorts between the other two, which keeps the text equal to what a dump
    // prints.
    const auto reference_with_extra = R"({"build_id":"b.2","channel":"beta","manifest_sha256":")" + sha_b + R"("})";
    const struct {
        const char* what;
        std::string attempt;
        std::string failed;
    } accepted[] = {
        {"a failure that names no version", attempt, R"({"reference":null})"},
        {"keys of a later version in the attempt and the failure",
         R"({"nonce":")" + attempt_nonce + R"(","reference":)" + reference_with_extra + R"(,"tries":2})",
         R"({"problem":"startup_failed","reference":)" + reference_with_extra + R"(,"seen":[1,"x"]})"},
        {"a problem that is no text", attempt, R"({"problem":{"code":7},"reference":)" + reference(sha_b) + "}"},
        {"a problem that is null", attempt, R"({"problem":null,"reference":null})"},
    };
    for (const auto& row : accepted) {
        SCOPED_TRACE(row.what);
        // The candidate stays null because each row carries an attempt, and the two together would
        // be refused as contradictory.
        auto text = store_record_text(reference_with_extra, row.attempt, "null", row.failed, "41", reference(sha_a));
        // Inserted just before the closing brace. The name zz_later sorts after schema_version, so
        // the text keeps the order of a dump.
        text.insert(text.size() - 1, R"(,"zz_later":{"kept":true})");
        store_record(text);

        const auto record = store.load();
        // A byte-for-byte round trip: a key lost, added or moved in reading would show here.
        EXPECT_EQ(record.to_json().dump(), text);
        EXPECT_EQ(*store.selection(), record);

        store.save(record);
        auto saved = store.load();
        EXPECT_EQ(saved.generation, 42u);
        EXPECT_EQ(saved.other_keys["zz_later"]["kept"], true);
        EXPECT_EQ(json_or_null(saved.active)["channel"], "beta");
        auto resaved = text;
        // The searched text is 15 characters long, and swapping 41 for 42 is the only difference a
        // save may make to the file.
        resaved.replace(resaved.find(R"("generation":41)"), 15, R"("generation":42)");
        EXPECT_EQ(read_text(record_path), resaved);
    }
}

// The installed flag follows from the active slot alone. A missing record gives false and not an
// error, and a candidate by itself does not count.
TEST_F(LauncherStoreRecordTest, StatusAddsInstalled) {
    auto status = store.status();
    EXPECT_EQ(status.installed(), false);
    EXPECT_EQ(status.generation, 0u);

    store_record(store_record_text("null", "null", reference(sha_a)));
    EXPECT_EQ(store.status().installed(), false) << "a candidate is not installed";

    store_record(store_record_text(reference(sha_a)));
    status = store.status();
    EXPECT_EQ(status.installed(), true);
    // The flag belongs to the status only; neither the record in memory nor the file carries it.
    EXPECT_FALSE(store.load().to_json().contains("installed"));
    EXPECT_FALSE(read_text(record_path).find("installed") != std::string::npos);
}

// Both refusals must come before the file is touched, so the earlier record is still there to be
// loaded.
TEST_F(LauncherStoreRecordTest, FailedSavesLeaveTheStoredRecord) {
    const auto stored = store_record_text(reference(sha_a));
    store_record(stored);

    auto record = store.load();
    // These 32768 characters plus the rest of the record exceed what load reads, so a save that
    // let them through would leave a record that cannot be read back.
    record.other_keys["notes"] = std::string(32768, 'x');
    EXPECT_ZARNU_ERROR(store.save(record), "size_limit", "Launcher state exceeds its durable bound");
    EXPECT_EQ(read_text(record_path), stored);

    // The largest 64-bit value, 18446744073709551615, still loads. Adding one would wrap to 0,
    // which load refuses, so save has to stop instead.
    const auto last = std::to_string(std::numeric_limits<std::uint64_t>::max());
    const auto exhausted = store_record_text(reference(sha_a), "null", "null", "null", last);
    store_record(exhausted);
    EXPECT_ZARNU_ERROR(store.save(store.load()), "launcher_state", "Launcher state generation is exhausted");
    EXPECT_EQ(read_text(record_path), exhausted);
}

TEST_F(LauncherStoreRecordTest, OwnerLockWaitsForAHolderThatLetsGo) {
    const auto path = store.launcher / "bootstrap.lock";
    LockHolder holder(testing::take_file_lock(path, LockMode::exclusive));
    // An empty outcome means the holder really has the lock; otherwise owner() would succeed
    // without waiting and the test would prove nothing.
    ASSERT_EQ(holder.outcome(), "");
    // The release after 300 milliseconds falls well inside the two seconds that owner() waits. A
    // jthread joins when destroyed, and being declared after holder it ends first, so an early
    // return from an assertion leaves no thread using a dead holder.
    std::jthread letting_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.release();
    });
    const auto lock = store.owner();
    ASSERT_NE(lock, nullptr);
    letting_go.join();
    // The lock held must belong to the file now at this path, not to one that was since replaced.
    EXPECT_TRUE(lock->matches_path(path));
    // Held here now: another process cannot take it.
    EXPECT_NE(testing::run_in_child([&] { FileLock other(path, false, LockMode::exclusive); }), 0);
}

// The holder keeps the lock for the whole wait, so owner() has to end it by itself with the code
// busy.
TEST_F(LauncherStoreRecordTest, OwnerLockGivesUpAfterTwoSeconds) {
    LockHolder holder(testing::take_file_lock(store.launcher / "bootstrap.lock", LockMode::exclusive));
    ASSERT_EQ(holder.outcome(), "");
    // Only the lower bound is checked below, so a slow machine cannot fail the test, and a steady
    // clock is not moved by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ZARNU_ERROR(store.owner(), "busy", "Another Zarnu operation is using this state");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    holder.release();
    // A wait that ran out leaves nothing behind: the same store gets the lock once it is free.
    EXPECT_NE(store.owner(), nullptr);
}

// The file is empty and nobody holds it, so its mode 0644, set explicitly to be independent of the
// umask, is what counts. The code is lock_failed and not busy, which tells a refused file apart
// from one in use.
TEST_F(LauncherStoreRecordTest, OwnerLockRefusesAForeignLockFileAtOnce) {
    write_text(store.launcher / "bootstrap.lock", "");
    fs::permissions(store.launcher / "bootstrap.lock", fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::others_read);
    EXPECT_ZARNU_CODE(store.owner(), "lock_failed");
}

}  // namespace
}  // namespace zarnu
