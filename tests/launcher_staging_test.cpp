// Staging a launcher update from a signed repository on the loopback HTTPS
// server into a store whose active version was seeded from a real archive.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <iostream>
#include <map>

#include "app/launching/bootstrap_launch.hpp"
#include "app/data_folder/launcher_manifest.hpp"
#include "app/store/launcher_admission.hpp"
#include "app/store/launcher_store.hpp"
#include "archive_builder.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "https_test_server.hpp"
#include "launcher_fixture.hpp"
#include "lock_holders.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "program_run.hpp"
#include "test_support.hpp"
#include "transport/https_transport.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf_client_fixture.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

using Phases = std::vector<std::pair<std::string, bool>>;

const Phases every_phase = {{"verifying", true}, {"downloading", true}, {"staging", true}, {"activating", false}};

std::string noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// A launcher release as a repository publishes it.
struct Release {
    std::string build_id;
    testing::LauncherPayload payload;
    std::string archive;
    std::string text;  // the descriptor's bytes
    std::string folder = "launcher/";  // of the archive's target

    nlohmann::json reference() const { return testing::launcher_reference(build_id, text); }
    std::string sha256() const { return digest(text, "sha256"); }
    LauncherManifest manifest() const { return LauncherManifest::parse(parse_json(text, launcher_descriptor_limit)); }
    std::string archive_target() const { return folder + build_id + ".tar.zst"; }
};

// `blob` adds a file of that many pseudo-random bytes, so that the archive
// is large enough to pass a download checkpoint.
Release release(const std::string& build_id, const std::string& flavour, std::size_t blob = 0,
                const std::function<void(nlohmann::json&)>& edit = {}) {
    Release result{build_id, testing::launcher_payload(flavour), {}, {}};
    if (blob > 0) result.payload["share/blob.bin"] = {noise(blob, 7), false};
    result.archive = testing::launcher_archive(result.payload);
    auto document = testing::launcher_descriptor(build_id, result.payload, result.archive);
    if (edit) edit(document);
    result.text = document.dump();
    return result;
}

// A release whose archive target lies directly in downloads/, where every
// leftover counts against the download slots.
Release flat_release(const std::string& build_id, const std::string& flavour) {
    Release result = release(build_id, flavour, 0, [&](nlohmann::json& descriptor) {
        descriptor["archive"]["target"] = build_id + ".tar.zst";
    });
    result.folder.clear();
    return result;
}

// The same descriptor with blanks after its opening brace, `size` bytes long.
std::string padded(const std::string& text, std::size_t size) {
    return "{" + std::string(size - text.size(), ' ') + text.substr(1);
}

// An installed data folder whose store runs `installed_`, and a signed
// repository (consistent snapshots) that the loopback server serves.
class LauncherStagingTest : public ::testing::Test {
protected:
    void SetUp() override { lay_out(); }

    // A fresh data folder; with `active`, the installed release is seeded and
    // recorded as the active version.
    void lay_out(bool active = true) {
        client_.reset();
        store_.reset();
        fs::remove_all(data_);
        fs::create_directories(data_);
        fs::permissions(data_, fs::perms::owner_all);
        store_ = std::make_unique<LauncherStore>(data_);
        if (!active) return;
        const fs::path archive = tuf_.folder / "installed.tar.zst";
        testing::write_bytes(archive, installed_.archive);
        const auto reference = store_->seed_initial(installed_.text, archive, {});
        change_record({{"active", reference}, {"candidate", nullptr}});
    }

    static nlohmann::json merged(nlohmann::json record, const nlohmann::json& changes) {
        record.update(changes);
        return record;
    }

    void change_record(const nlohmann::json& changes) {
        store_->save(LauncherStoreRecord::from_json(merged(store_->load().to_json(), changes)));
    }

    // Publishes the descriptor `text` (unless empty) and the release's archive.
    void publish(const Release& published, const std::string& text) {
        auto& targets = tuf_.repository.targets.at("targets")["targets"];
        targets = nlohmann::json::object();
        contents_.clear();
        if (!text.empty()) offer(launcher_manifest_target(), text);
        offer(published.archive_target(), published.archive);
        if (edit_targets_) edit_targets_(targets);
        if (started_) {
            for (const char* role : {"timestamp", "snapshot"}) {
                auto& signed_part = role == std::string("timestamp") ? tuf_.repository.timestamp : tuf_.repository.snapshot;
                signed_part["version"] = signed_part.at("version").get<std::uint64_t>() + 1;
            }
            auto& top = tuf_.repository.targets.at("targets");
            top["version"] = top.at("version").get<std::uint64_t>() + 1;
            tuf_.repository.publish();
        } else {
            tuf_.start();
            started_ = true;
        }
        for (const auto& item : fs::recursive_directory_iterator(tuf_.served))
            if (item.is_regular_file())
                server_.put_file("tuf/metadata/" + item.path().lexically_relative(tuf_.served).string(),
                                 read_text(item.path()));
        for (const auto& [name, bytes] : contents_) server_.put_file(served_name(name), bytes);
    }
    void publish(const Release& published) { publish(published, published.text); }

    void offer(const std::string& name, const std::string& bytes) {
        tuf_.repository.add_target("targets", name, bytes);
        contents_[name] = bytes;
    }

    // Where a consistent-snapshot repository serves a target: its first
    // listed hash before its file name.
    std::string served_name(const std::string& name) const {
        const auto& hashes = tuf_.repository.targets.at("targets").at("targets").at(name).at("hashes");
        const std::string first = hashes.begin().value().get<std::string>();
        const auto slash = name.rfind('/');
        return slash == std::string::npos ? first + "." + name
                                          : name.substr(0, slash + 1) + first + "." + name.substr(slash + 1);
    }

    TufClient& client(TufTime now = testing::tuf_test_now) {
        client_.reset();
        metadata_ = std::make_unique<HttpsTransport>(metadata_origin(), server_.ca_bundle(), 0, nullptr);
        targets_ = std::make_unique<HttpsTransport>(target_origin(), server_.ca_bundle(), 0, nullptr);
        client_ = std::make_unique<TufClient>(tuf_.trust, *metadata_, *targets_, tuf_.limits, [now] {
            return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(now));
        });
        return *client_;
    }

    std::string metadata_origin() const { return server_.origin() + "files/tuf/metadata/"; }
    std::string target_origin() const { return server_.origin() + target_route_; }

    // Serves the published targets below /raw/ from now on: whole, or the
    // one named `cut` stopped by the server after its first byte.
    void serve_raw(const std::string& cut) {
        target_route_ = "raw/";
        for (const auto& [name, bytes] : contents_) {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
                                     "\r\nConnection: close\r\n\r\n";
            server_.put_raw(served_name(name), head + (name == cut ? bytes.substr(0, 1) : bytes));
        }
    }

    // Every file below launcher/downloads, by its path there.
    std::vector<std::string> downloaded() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(launcher() / "downloads"))
            if (!entry.is_directory()) found.push_back(entry.path().lexically_relative(launcher() / "downloads"));
        std::sort(found.begin(), found.end());
        return found;
    }

    // What a store holds of its downloads once `r` was staged: its two
    // published targets, and no receipt.
    void expect_only_targets_of(const Release& r) const {
        std::vector<std::string> targets{launcher_manifest_target(), r.archive_target()};
        std::sort(targets.begin(), targets.end());
        EXPECT_EQ(downloaded(), targets);
        EXPECT_EQ(names("download-intents"), std::vector<std::string>{});
    }

    // Records the phases told, and counts progress reports made while a
    // phase that cannot be cancelled runs.
    nlohmann::json stage(bool automatic, ProgressCallback progress = {}, TufTime now = testing::tuf_test_now) {
        told_.clear();
        uncancellable_reports_ = 0;
        auto watched = [this, progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
            if (!told_.empty() && !told_.back().second) ++uncancellable_reports_;
            return !progress || progress(done, total);
        };
        return store_->stage(client(now), watched,
                             [this](std::string_view phase, bool cancellable) {
                                 told_.emplace_back(phase, cancellable);
                                 if (on_phase_) on_phase_(phase);
                             },
                             automatic);
    }

    // Requests for a target's file since `mark` (metadata excluded).
    std::vector<testing::LoggedRequest> fetched(std::size_t mark, const std::string& name) const {
        const auto all = server_.requests();
        const std::string path = "/files/" + served_name(name);
        std::vector<testing::LoggedRequest> found;
        for (std::size_t i = mark; i < all.size(); ++i)
            if (all[i].path == path) found.push_back(all[i]);
        return found;
    }
    std::size_t requests() const { return server_.requests().size(); }

    fs::path launcher() const { return data_ / "launcher"; }
    std::string record_bytes() const { return read_text(launcher() / "installation.json"); }
    fs::path version(const Release& r) const { return launcher() / "versions" / r.sha256(); }

    std::vector<std::string> names(const std::string& folder) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(launcher() / folder))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    ::testing::AssertionResult holds(const Release& r, const fs::path& folder) const {
        try {
            verify_snapshot_tree(r.manifest(), folder, {});
        } catch (const std::exception& error) {
            return ::testing::AssertionFailure() << folder << ": " << error.what();
        }
        return ::testing::AssertionSuccess();
    }

    // The old version is still the one that runs, untouched.
    void expect_installed_selected() const {
        const auto selection = store_->selection();
        ASSERT_TRUE(selection.has_value());
        EXPECT_EQ(json_or_null(selection->active), installed_.reference());
        EXPECT_TRUE(holds(installed_, version(installed_)));
    }

    // A successful staging of `r`: the record's one change, the stored
    // descriptor, the verified tree and nothing left of the extraction.
    void expect_candidate(const Release& r, const LauncherStoreRecord& before) const {
        const auto record = store_->load();
        EXPECT_EQ(json_or_null(record.candidate), r.reference());
        EXPECT_FALSE(record.failed_candidate);
        EXPECT_EQ(record.generation, before.generation + 1);
        EXPECT_EQ(json_or_null(record.active), json_or_null(before.active));
        EXPECT_EQ(json_or_null(record.rollback), json_or_null(before.rollback));
        EXPECT_EQ(json_or_null(record.attempt), json_or_null(before.attempt));
        EXPECT_EQ(read_text(launcher() / "manifests" / (r.sha256() + ".json")), r.text);
        EXPECT_TRUE(holds(r, version(r)));
        EXPECT_EQ(names("intents"), std::vector<std::string>{});
        EXPECT_EQ(names("staging"), std::vector<std::string>{});
        EXPECT_EQ(names("download-intents"), std::vector<std::string>{});
    }

    nlohmann::json staged_result(const Release& r) const {
        return {{"activated", false}, {"build_id", r.build_id}, {"manifest_sha256", r.sha256()}, {"staged", true}};
    }

    testing::TufClientFixture tuf_{true};
    testing::HttpsTestServer server_;
    fs::path data_ = tuf_.folder / "Data";
    Release installed_ = release("build-1", "old");
    Release update_ = release("build-2", "new");
    std::unique_ptr<LauncherStore> store_;
    std::unique_ptr<HttpsTransport> metadata_;
    std::unique_ptr<HttpsTransport> targets_;
    std::unique_ptr<TufClient> client_;
    std::map<std::string, std::string> contents_;
    std::function<void(nlohmann::json&)> edit_targets_;
    // Called as each phase is told, while the staging runs.
    std::function<void(std::string_view)> on_phase_;
    bool started_ = false;
    std::string target_route_ = "files/";
    Phases told_;
    std::uint64_t uncancellable_reports_ = 0;
};

TEST_F(LauncherStagingTest, ANewReleaseBecomesTheCandidateInBothModes) {
    publish(update_);
    const nlohmann::json older = {{"build_id", "build-0"}, {"manifest_sha256", std::string(64, 'a')}};
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "explicit");
        lay_out();
        // An older build that failed its start is forgotten once another is staged.
        change_record({{"failed_candidate", {{"problem", "startup_timeout"}, {"reference", older}}}});
        const auto before = store_->load();
        std::uint64_t reports = 0;
        const auto result = stage(automatic, [&](std::uint64_t, std::uint64_t) { return ++reports > 0; });
        EXPECT_EQ(result, staged_result(update_));
        EXPECT_EQ(told_, every_phase);
        EXPECT_GT(reports, 0u);
        EXPECT_EQ(uncancellable_reports_, 0u);
        expect_candidate(update_, before);
        EXPECT_EQ(json_or_null(store_->load().active), installed_.reference());
        EXPECT_TRUE(holds(installed_, version(installed_)));
        // Both published files stay as the downloads' cache.
        EXPECT_EQ(read_text(launcher() / "downloads" / launcher_manifest_target()), update_.text);
        EXPECT_EQ(read_text(launcher() / "downloads" / update_.archive_target()), update_.archive);
    }

    // Without an events callback nothing is told (an empty one would throw if called).
    lay_out();
    EXPECT_EQ(store_->stage(client(), {}, StagingEvents{}, false), staged_result(update_));
}

// The situations an unattended check answers itself; an explicit request
// either stages or fails with its own error.
TEST_F(LauncherStagingTest, UnattendedChecksSkipWhatAnExplicitRequestRefusesOrStages) {
    publish(update_);
    struct Case {
        const char* name;
        bool active;
        std::function<void()> setup;
        const char* skipped;
        const char* code;  // explicit staging's error; null: it stages
        const char* message;
        std::vector<std::string> next_steps;
        bool contacts_repository;  // before the automatic answer
    };
    const nlohmann::json other = {{"build_id", "build-3"}, {"manifest_sha256", std::string(64, 'c')}};
    const Case cases[] = {
        {"no active version", false, [] {}, "not_installed", nullptr, "", {}, false},
        {"cleanup recorded", true, [&] { write_text(launcher() / "cleanup.json", "{}"); }, "cleanup_pending",
         "launcher_cleanup_pending", "Finish the recorded Zarnu cleanup before staging another update",
         {"self cleanup"}, false},
        {"startup attempt", true,
         [&] { change_record({{"attempt", {{"nonce", random_id()}, {"reference", installed_.reference()}}}}); },
         "startup_pending", "busy", "A launcher startup must finish before another update is staged", {}, false},
        {"another candidate", true, [&] { change_record({{"candidate", other}}); }, "candidate_pending",
         "launcher_pending", "Start the pending launcher candidate before staging a different build", {}, true},
        {"failed before", true,
         [&] { change_record({{"failed_candidate", {{"problem", "startup_timeout"}, {"reference", update_.reference()}}}}); },
         "failed_before", nullptr, "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(c.active);
        c.setup();
        const auto before = store_->load();
        const std::string record = fs::exists(launcher() / "installation.json") ? record_bytes() : "";
        const std::size_t mark = requests();
        EXPECT_EQ(stage(true), (nlohmann::json{{"skipped", c.skipped}, {"staged", false}}));
        EXPECT_EQ(told_, Phases{});
        EXPECT_EQ(requests() > mark, c.contacts_repository);
        EXPECT_EQ(fetched(mark, launcher_manifest_target()).size(), 0u);
        EXPECT_EQ(fs::exists(launcher() / "installation.json") ? record_bytes() : "", record);

        if (c.code == nullptr) {
            EXPECT_EQ(stage(false), staged_result(update_));
            expect_candidate(update_, before);
            continue;
        }
        try {
            stage(false);
            ADD_FAILURE() << "explicit staging went through";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_EQ(error.next_steps, c.next_steps);
        }
        EXPECT_EQ(record_bytes(), record);
        EXPECT_FALSE(fs::exists(version(update_)));
    }
}

TEST_F(LauncherStagingTest, TheActiveReleaseIsAlreadyCurrent) {
    publish(installed_);
    const std::string record = record_bytes();

    std::size_t mark = requests();
    EXPECT_EQ(stage(true), (nlohmann::json{{"already_current", true}, {"build_id", "build-1"}, {"staged", false}}));
    EXPECT_EQ(told_, Phases{});
    EXPECT_EQ(fetched(mark, launcher_manifest_target()).size(), 0u);

    // Explicitly, the descriptor is fetched, the active tree verified and
    // the receipts retired; the record is not written.
    mark = requests();
    std::uint64_t reports = 0;
    EXPECT_EQ(stage(false, [&](std::uint64_t, std::uint64_t) { return ++reports > 0; }),
              (nlohmann::json{{"already_current", true}, {"build_id", "build-1"}, {"staged", false}}));
    EXPECT_EQ(told_, (Phases{{"verifying", true}}));
    EXPECT_GT(reports, 0u);
    EXPECT_EQ(fetched(mark, launcher_manifest_target()).size(), 1u);
    EXPECT_EQ(fetched(mark, installed_.archive_target()).size(), 0u);
    EXPECT_EQ(record_bytes(), record);
    EXPECT_EQ(names("download-intents"), std::vector<std::string>{});

    // A damaged active tree is reported, not papered over.
    write_text(version(installed_) / "share" / "notes.txt", "changed\n");
    EXPECT_ZARNU_CODE(stage(false), "content_mismatch");
    EXPECT_EQ(record_bytes(), record);
}

TEST_F(LauncherStagingTest, ExplicitStagingOfTheCandidateVerifiesAndRecordsItAgain) {
    publish(update_);
    EXPECT_EQ(stage(false), staged_result(update_));
    const auto before = store_->load();
    const std::size_t mark = requests();
    EXPECT_EQ(stage(true), (nlohmann::json{{"skipped", "candidate_pending"}, {"staged", false}}));
    EXPECT_EQ(stage(false), staged_result(update_));
    EXPECT_EQ(told_, (Phases{{"verifying", true}, {"downloading", true}, {"activating", false}}));
    EXPECT_EQ(store_->load().generation, before.generation + 1);
    // Both files were current: neither was fetched again.
    EXPECT_EQ(fetched(mark, launcher_manifest_target()).size(), 0u);
    EXPECT_EQ(fetched(mark, update_.archive_target()).size(), 0u);
    expect_candidate(update_, before);
}

TEST_F(LauncherStagingTest, AnUnpublishedDescriptorAndExpiredMetadata) {
    publish(update_, "");
    const std::string record = record_bytes();
    EXPECT_EQ(stage(true), (nlohmann::json{{"skipped", "not_published"}, {"staged", false}}));
    EXPECT_ZARNU_ERROR(stage(false), "target_not_found",
                       "Target is not authorized by the repository: " + launcher_manifest_target());
    EXPECT_EQ(told_, (Phases{{"verifying", true}}));
    // Past the metadata's expiry (2100) neither mode treats the repository as silent.
    const TufTime later = 4133980800LL * 1000000;  // 2101-01-01
    EXPECT_ZARNU_CODE(stage(true, {}, later), "expired_metadata");
    EXPECT_ZARNU_CODE(stage(false, {}, later), "expired_metadata");
    EXPECT_EQ(record_bytes(), record);
}

TEST_F(LauncherStagingTest, TheDescriptorsSignedLengthIsBoundedBeforeAnyDownload) {
    const std::string record = record_bytes();
    publish(update_, padded(update_.text, 524289));
    EXPECT_ZARNU_ERROR(stage(false), "size_limit", "Launcher descriptor exceeds 512 KiB");
    EXPECT_EQ(fetched(0, launcher_manifest_target()).size(), 0u);
    EXPECT_EQ(names("downloads"), std::vector<std::string>{});
    EXPECT_EQ(names("download-intents"), std::vector<std::string>{});
    EXPECT_EQ(record_bytes(), record);

    Release largest = update_;
    largest.text = padded(update_.text, 524288);
    publish(largest);
    const auto before = store_->load();
    EXPECT_EQ(stage(false), staged_result(largest));
    expect_candidate(largest, before);
}

TEST_F(LauncherStagingTest, DescriptorsThatDisagreeWithTheirAuthorizationAreRefused) {
    const Release elsewhere = release("build-2", "new", 0, [](nlohmann::json& d) { d["platform"] = "linux-x86_64"; });
    struct Case {
        const char* name;
        Release published;
        std::function<void(nlohmann::json&)> edit_targets;
        const char* code;
        const char* message;
    };
    const std::string archive_target = update_.archive_target();
    const Case cases[] = {
        {"another platform", elsewhere, {}, "launcher_incompatible", "Launcher payload targets another native platform"},
        {"archive of another length", update_,
         [&](nlohmann::json& targets) { targets[archive_target]["length"] = update_.archive.size() + 1; },
         "content_mismatch", "Launcher archive is not authorized with its declared length/hash"},
        {"archive without a SHA-256", update_,
         [&](nlohmann::json& targets) {
             targets[archive_target]["hashes"] = {{"sha512", digest(update_.archive, "sha512")}};
         },
         "content_mismatch", "Launcher archive is not authorized with its declared length/hash"},
    };
    const std::string record = record_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out();
        edit_targets_ = c.edit_targets;
        publish(c.published);
        const std::size_t mark = requests();
        EXPECT_ZARNU_ERROR(stage(false), c.code, c.message);
        EXPECT_EQ(told_, (Phases{{"verifying", true}}));
        EXPECT_EQ(fetched(mark, archive_target).size(), 0u);
        EXPECT_EQ(names("manifests"), std::vector<std::string>{installed_.sha256() + ".json"});
        EXPECT_EQ(record_bytes(), record);
    }
}

TEST_F(LauncherStagingTest, ABuildIdNamesOneContentInEverySlot) {
    publish(update_);
    const nlohmann::json impostor = {{"build_id", "build-2"}, {"manifest_sha256", std::string(64, 'd')}};
    struct Case {
        const char* name;
        nlohmann::json changes;
    };
    const Case cases[] = {
        {"active", {{"active", impostor}}},
        {"rollback without an active version", {{"active", nullptr}, {"rollback", impostor}}},
        {"candidate", {{"candidate", impostor}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out();
        change_record(c.changes);
        const std::string record = record_bytes();
        const std::size_t mark = requests();
        EXPECT_ZARNU_ERROR(stage(false), "launcher_build_conflict",
                           "An installed launcher build ID has different signed content");
        EXPECT_EQ(fetched(mark, update_.archive_target()).size(), 0u);
        EXPECT_EQ(record_bytes(), record);
    }
}

TEST_F(LauncherStagingTest, OnlyAnExistingVersionFolderIsTakenBeyondSevenEntries) {
    publish(update_);
    struct Case {
        const char* name;
        int others;          // entries added beside the installed version
        bool release_folder; // the release's own folder, holding its tree
        bool stages;
    };
    const Case cases[] = {
        {"7 entries", 6, false, true},
        {"8 entries", 7, false, false},
        {"9 entries, one of them the release's", 7, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out();
        // Versions whose contract this build cannot read, which the store
        // preserves; every kind of entry counts: folders and a plain file.
        for (int i = 0; i < c.others; ++i) {
            const std::string later = nlohmann::json{{"kind", "zarnu-launcher-release"}, {"schema_version", 2 + i}}.dump();
            write_text(launcher() / "manifests" / (digest(later, "sha256") + ".json"), later);
            const fs::path folder = launcher() / "versions" / digest(later, "sha256");
            if (i + 1 < c.others) {
                fs::create_directory(folder);
            } else {
                write_text(folder, "");
            }
        }
        if (c.release_folder) {
            std::vector<testing::SnapshotFile> files;
            for (const auto& [path, file] : update_.payload) files.push_back({path, file.content, file.executable});
            testing::write_snapshot_tree(version(update_), files);
        }
        const auto before = store_->load();
        const std::size_t mark = requests();
        if (!c.stages) {
            EXPECT_ZARNU_ERROR(stage(false), "launcher_storage_full",
                               "Retained launcher versions reached their bounded capacity");
            EXPECT_EQ(fetched(mark, update_.archive_target()).size(), 0u);
            EXPECT_EQ(store_->load(), before);
            continue;
        }
        EXPECT_EQ(stage(false), staged_result(update_));
        expect_candidate(update_, before);
        EXPECT_EQ(names("versions").size(), c.release_folder ? 9u : 8u);
        // A folder already in place is verified and adopted, not extracted again.
        EXPECT_EQ(std::count(told_.begin(), told_.end(), std::pair<std::string, bool>{"staging", true}),
                  c.release_folder ? 0 : 1);
    }
}

TEST_F(LauncherStagingTest, AStoredDescriptorWithOtherBytesIsRefusedBeforeRetirementAndExtraction) {
    publish(update_);
    write_text(launcher() / "manifests" / (update_.sha256() + ".json"), update_.text + " ");
    const std::string record = record_bytes();
    EXPECT_ZARNU_ERROR(stage(false), "content_mismatch", "Immutable launcher descriptor changed");
    EXPECT_EQ(names("download-intents").size(), 2u);
    EXPECT_EQ(names("intents"), std::vector<std::string>{});
    EXPECT_EQ(names("staging"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(version(update_)));
    EXPECT_EQ(read_text(launcher() / "manifests" / (update_.sha256() + ".json")), update_.text + " ");
    EXPECT_EQ(record_bytes(), record);
}

// Intents that earlier stagings of this store left, with their folders and
// the temporary of an intent's write, more than the intent cap, are removed
// before the caps are counted.
TEST_F(LauncherStagingTest, LeftoverExtractionsAreClearedBeforeTheCapsAreCounted) {
    publish(update_);
    for (int i = 0; i < 16; ++i) {
        const std::string nonce = random_id();
        const nlohmann::json intent = {{"kind", "zarnu-launcher-staging"},
                                       {"nonce", nonce},
                                       {"reference", update_.reference()},
                                       {"schema_version", 1}};
        write_text(launcher() / "intents" / (nonce + ".json"), intent.dump());
        fs::create_directories(launcher() / "staging" / nonce / "bin");
        write_text(launcher() / "staging" / nonce / "bin" / "zarnu", "half a launcher");
    }
    write_text(launcher() / "intents" / (random_id() + ".json." + random_id() + ".tmp"), "{");
    EXPECT_EQ(stage(false), staged_result(update_));
    EXPECT_EQ(json_or_null(store_->load().candidate), update_.reference());
    EXPECT_EQ(names("intents"), std::vector<std::string>{});
    EXPECT_EQ(names("staging"), std::vector<std::string>{});
}

// The store keeps what it names. In each of its folders, more entries of a
// name this system never writes than the folder's cap, of every kind (file,
// folder, link, FIFO), are removed by the next staging, which succeeds; the
// links are never followed, so nothing outside the store changes.
TEST_F(LauncherStagingTest, EntriesOfNamesThisSystemNeverWritesGoFromEveryStoreFolder) {
    publish(update_);
    const fs::path outside = tuf_.folder / "outside";
    fs::create_directories(outside / "folder");
    write_text(outside / "file", "not the store's");
    write_text(outside / "folder" / "file", "not the store's either");
    struct Case {
        const char* folder;
        std::size_t strays;  // one more than the folder's cap, where it has one
        std::function<std::vector<std::string>()> kept;
    };
    const auto none = [] { return std::vector<std::string>{}; };
    const auto both = [&](const std::string& suffix) {
        return [&, suffix] {
            std::vector<std::string> kept{installed_.sha256() + suffix, update_.sha256() + suffix};
            std::sort(kept.begin(), kept.end());
            return kept;
        };
    };
    const Case cases[] = {
        {"downloads", 49, [] {
             std::vector<std::string> kept{launcher_manifest_target(), "launcher"};
             std::sort(kept.begin(), kept.end());
             return kept;
         }},
        {"download-intents", 33, none},
        {"staging", 16, none},
        {"intents", 16, none},
        {"health", 64, none},
        {"leases/attempts", 128, none},
        {"leases/versions", 8, none},
        {"leases", 8, [] { return std::vector<std::string>{"attempts", "versions"}; }},
        {"versions", 9, both("")},
        {"manifests", 32, both(".json")},
        {"rejected", 8, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        lay_out();
        const fs::path folder = launcher() / c.folder;
        fs::create_directories(folder);
        for (std::size_t i = 0; i < c.strays; ++i) {
            // Names of every shape: plain words, and the names this system
            // writes in upper-case hexadecimal.
            const std::string name = i % 2 == 0 ? "stray-" + std::to_string(i)
                                                : std::string(64, 'A') + std::to_string(i) + ".json";
            const fs::path stray = folder / name;
            switch (i % 4) {
                case 0:
                    write_text(stray, "stray");
                    break;
                case 1:
                    fs::create_directories(stray / "inside");
                    write_text(stray / "inside" / "file", "stray");
                    break;
                case 2:
                    fs::create_symlink(i % 8 == 2 ? outside / "file" : outside / "folder", stray);
                    break;
                default:
                    ASSERT_EQ(::mkfifo(stray.c_str(), 0600), 0);
            }
        }
        const auto before = store_->load();
        EXPECT_EQ(stage(false), staged_result(update_));
        expect_candidate(update_, before);
        EXPECT_EQ(names(c.folder), c.kept());
        EXPECT_EQ(read_text(outside / "file"), "not the store's");
        EXPECT_EQ(read_text(outside / "folder" / "file"), "not the store's either");
    }
}

// Every update leaves its version, descriptor and archive download behind,
// more than the version cap holds. Staging retires those that no slot of the
// record names and nothing runs from, with their lease files, and descriptors
// whose tree never arrived; it keeps the record's versions and a version in
// use.
TEST_F(LauncherStagingTest, VersionsNothingNamesOrRunsAreRetired) {
    publish(update_);
    std::vector<nlohmann::json> olds;
    for (int i = 0; i < 8; ++i) {
        const Release old = release("old-" + std::to_string(i), "old " + std::to_string(i));
        olds.push_back(testing::store_launcher_version(launcher(), old.build_id, old.text));
        FileLock(launcher() / "leases/versions" / (old.sha256() + ".lock"), false, LockMode::shared);
    }
    change_record({{"rollback", olds[0]}});
    const std::string running = olds[1].at("manifest_sha256");
    testing::LockHolder lease(
        testing::take_file_lock(launcher() / "leases/versions" / (running + ".lock"), LockMode::shared));
    ASSERT_EQ(lease.outcome(), "");
    // A descriptor whose staging never got its tree in place, and a killed write of one.
    const Release orphan = release("orphan", "orphan");
    write_text(launcher() / "manifests" / (orphan.sha256() + ".json"), orphan.text);
    write_text(launcher() / "manifests" / (orphan.sha256() + ".json." + random_id() + ".tmp"), "{");
    // A folder of a name staging never writes.
    fs::create_directory(launcher() / "versions" / "someone-elses");
    // The finished downloads of two old archives: the rollback's and a retired one's.
    fs::create_directories(launcher() / "downloads/launcher");
    for (const int i : {0, 2}) write_text(launcher() / "downloads/launcher" / ("old-" + std::to_string(i) + ".tar.zst"), "");

    EXPECT_EQ(stage(false), staged_result(update_));
    EXPECT_TRUE(fs::exists(launcher() / "downloads/launcher/old-0.tar.zst"));
    EXPECT_FALSE(fs::exists(launcher() / "downloads/launcher/old-2.tar.zst"));
    const std::string rollback = olds[0].at("manifest_sha256");
    std::vector<std::string> versions{installed_.sha256(), update_.sha256(), rollback, running};
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(names("versions"), versions);
    std::vector<std::string> manifests{installed_.sha256() + ".json", update_.sha256() + ".json",
                                       rollback + ".json", running + ".json"};
    std::sort(manifests.begin(), manifests.end());
    EXPECT_EQ(names("manifests"), manifests);
    std::vector<std::string> leases{rollback + ".lock", running + ".lock"};
    std::sort(leases.begin(), leases.end());
    EXPECT_EQ(names("leases/versions"), leases);
}

// Every candidate start leaves a lock, a lease acknowledgement and a health
// record (and a killed launcher the temporary of one), more than the health
// cap holds. Staging removes those of attempts that are over, with whatever
// else stands there, and keeps those of a launcher that still runs until it
// has exited.
TEST_F(LauncherStagingTest, EndedStartsLeaveNothingThatFillsTheRecordCaps) {
    publish(update_);
    const auto attempt = [&] { return nlohmann::json{{"nonce", random_id()}, {"reference", installed_.reference()}}; };
    const auto leave_documents = [&](const nlohmann::json& a) {
        write_text(store_->health_path(a), "{}");
        write_text(store_->startup_ack_path(a), "{}");
        FileLock(store_->startup_lease_path(a), false, LockMode::shared);
    };
    for (int i = 0; i < 64; ++i) {
        const auto ended = attempt();
        leave_documents(ended);
        if (i % 8 != 0) continue;
        const std::string nonce = ended.at("nonce");
        write_text(launcher() / "health" / (nonce + ".json." + random_id() + ".tmp"), "{\"sch");
        write_text(launcher() / "leases/attempts" / (nonce + ".json." + random_id() + ".tmp"), "");
    }
    // A temporary of a health record whose launcher died before taking its lease.
    write_text(launcher() / "health" / (random_id() + ".json." + random_id() + ".tmp"), "{");

    const auto running = attempt();
    const std::string nonce = running.at("nonce");
    leave_documents(running);
    testing::LockHolder launcher_lease(testing::take_file_lock(store_->startup_lease_path(running), LockMode::shared));
    ASSERT_EQ(launcher_lease.outcome(), "");
    const std::string foreign_lock = "0123456789ABCDEF0123456789ABCDEF.lock";
    write_text(launcher() / "leases/attempts" / foreign_lock, "");
    write_text(launcher() / "health" / "notes.txt", "someone else's");

    EXPECT_EQ(stage(false), staged_result(update_));
    EXPECT_EQ(names("health"), (std::vector<std::string>{nonce + ".json"}));
    EXPECT_EQ(names("leases/attempts"), (std::vector<std::string>{nonce + ".json", nonce + ".lock"}));

    // Once its launcher has exited, the next staging takes the rest along.
    launcher_lease.release();
    EXPECT_EQ(stage(false), staged_result(update_));
    EXPECT_EQ(names("health"), std::vector<std::string>{});
    EXPECT_EQ(names("leases/attempts"), std::vector<std::string>{});
}

// A kill loop: slow, and labelled so a developer can leave it out.
class LauncherStagingKills : public LauncherStagingTest {};

// Stagings killed at seeded random moments, extraction included, and
// cancelled ones never block the next: each clears what the ones before it
// left, and the last leaves nothing but its own files.
TEST_F(LauncherStagingKills, StagingsKilledOrCancelledAtRandomMomentsNeverBlockTheNext) {
    publish(update_);
    // How many calls of its callbacks a whole staging makes.
    std::uint64_t calls = 0;
    stage(false, [&](std::uint64_t, std::uint64_t) { return ++calls > 0; });
    calls += told_.size();
    lay_out();

    const auto seed = static_cast<std::uint32_t>(std::random_device{}());
    std::cout << "seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::uint64_t> moment(1, calls);
    const std::string record = record_bytes();
    const auto before = store_->load();
    std::map<std::string, int> phases;
    int run_number = 0;
    for (const std::string way : {"moment", "cancel"}) {
        for (int i = 0; i < 20; ++i) {
            const std::uint64_t at = moment(generator);
            SCOPED_TRACE(way + " at call " + std::to_string(at));
            const fs::path output = tuf_.folder / ("run-" + std::to_string(++run_number));
            fs::create_directories(output);
            client_.reset();  // the trust folder's lock belongs to the child now
            testing::ProgramRun run(testing::helper_program("interrupted_staging"),
                                    {data_.string(), tuf_.trust.string(), metadata_origin(), target_origin(),
                                     server_.ca_bundle().string(), way, std::to_string(at)},
                                    {}, output);
            if (way == "moment") {
                ASSERT_EQ(run.wait(), 128 + SIGKILL) << run.standard_error();
            } else {
                ASSERT_EQ(run.wait(), 1);
                EXPECT_NE(run.standard_error().find("\ncancelled: "), std::string::npos) << run.standard_error();
            }
            const std::string said = run.standard_error();
            ++phases[said.substr(0, said.find('\n'))];
            EXPECT_EQ(record_bytes(), record);
            EXPECT_FALSE(fs::exists(version(update_)));
            // Never more than the one staging's leftovers.
            EXPECT_LE(names("intents").size(), 1u);
            EXPECT_LE(names("staging").size(), 1u);
        }
    }
    for (const auto& [phase, count] : phases) std::cout << phase << ": " << count << "\n";
    EXPECT_TRUE(phases.contains("killed in staging")) << "no staging was killed during its extraction";
    EXPECT_TRUE(phases.contains("cancelled in staging"));

    EXPECT_EQ(stage(false), staged_result(update_));
    expect_candidate(update_, before);
    std::vector<std::string> versions{installed_.sha256(), update_.sha256()};
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(names("versions"), versions);
    // Of the downloads only the two finished targets stay.
    std::vector<std::string> downloaded;
    for (const auto& entry : fs::recursive_directory_iterator(launcher() / "downloads"))
        if (!entry.is_directory()) downloaded.push_back(entry.path().lexically_relative(launcher() / "downloads"));
    std::sort(downloaded.begin(), downloaded.end());
    std::vector<std::string> targets{launcher_manifest_target(), update_.archive_target()};
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(downloaded, targets);
}

// A long life of releases: a loop that kills stagings, slow, and labelled so
// a developer can leave it out.
class LauncherLifeKills : public LauncherStagingTest {
protected:
    // The release of one cycle; its GUI entry answers the candidate start.
    static Release life_release(int cycle, bool healthy) {
        Release result{"life-" + std::to_string(cycle),
                       testing::reporting_launcher_payload("life " + std::to_string(cycle), healthy), {}, {}};
        result.archive = testing::launcher_archive(result.payload);
        result.text = testing::launcher_descriptor(result.build_id, result.payload, result.archive).dump();
        return result;
    }

    // The bootstrap's candidate start, in this process; its child is the
    // candidate's GUI entry.
    std::optional<int> start_candidate() {
        BootstrapLaunch launch;
        launch.data_root = data_;
        launch.interface = "gui";
        // Only a hung candidate could reach it.
        launch.startup_limit = std::chrono::seconds(120);
        // What a cycle checks is decided by the health report; the settle
        // period's own tests keep its real length.
        launch.settle_period = std::chrono::milliseconds(100);
        launch.interrupted = [] { return false; };
        return start_candidate_launcher(launch, store_->selection());
    }

    // The entries of `folder`; below downloads/ (where a target's path puts
    // folders) and leases/ every file and folder counts.
    std::size_t entries(const std::string& folder) const {
        const bool deep = folder == "downloads" || folder == "leases";
        std::size_t count = 0;
        // Failure markers have a folder only once a version failed.
        if (!fs::exists(launcher() / folder)) return count;
        for (auto it = fs::recursive_directory_iterator(launcher() / folder); it != fs::recursive_directory_iterator();
             ++it) {
            if (!deep) it.disable_recursion_pending();
            ++count;
        }
        return count;
    }

    void killed_staging(const std::string& point, std::uint64_t moment) {
        const fs::path output = tuf_.folder / ("run-" + std::to_string(++runs_));
        fs::create_directories(output);
        client_.reset();  // the trust folder's lock belongs to the child now
        testing::ProgramRun run(testing::helper_program("interrupted_staging"),
                                {data_.string(), tuf_.trust.string(), metadata_origin(), target_origin(),
                                 server_.ca_bundle().string(), point, std::to_string(moment)},
                                {}, output);
        const int status = run.wait();
        EXPECT_TRUE(status == 128 + SIGKILL || status == 0 || status == 1) << status << run.standard_error();
    }

    // Every file below downloads/ is the descriptor's download, the archive
    // of a version one of the `records` names (those the cycle's staging and
    // the one before may have reclaimed by, and the record now) or of one of
    // the `recent` releases, which a staging may have been killed on, or a
    // partial file or checkpoint write of a download whose receipt is kept.
    void expect_downloads_named(const std::vector<Release>& recent, const std::vector<LauncherStoreRecord>& records) const {
        std::set<std::string> named{launcher_manifest_target()};
        for (const Release& r : recent) named.insert(r.archive_target());
        for (const LauncherStoreRecord& record : records) {
            for (const auto& slot : {record.active, record.rollback, record.candidate, record.failed_reference()}) {
                if (slot) named.insert("launcher/" + slot->build_id + ".tar.zst");
            }
        }
        std::vector<std::string> partials;
        for (const auto& entry : fs::directory_iterator(launcher() / "download-intents")) {
            try {
                partials.push_back(parse_json(read_text(entry.path()), 16384).at("temporary").get<std::string>());
            } catch (const std::exception&) {
                // A torn write of a receipt names no partial file.
            }
        }
        for (const auto& file : downloaded()) {
            const bool partial = std::any_of(partials.begin(), partials.end(),
                                             [&](const std::string& p) { return file.starts_with(p); });
            EXPECT_TRUE(named.contains(file) || partial) << file;
        }
    }

    int runs_ = 0;
};

// A hundred releases, each met by one of: a good update, a candidate that
// reports a broken health record, a mirror without the archive, a staging
// killed at a seeded moment (in its downloads, often, and the release is
// superseded before any retry), a disk that fails one seeded file call, a
// staging killed after its archive arrived and before its descriptor was
// stored. After every cycle each folder the store keeps records in holds a
// few entries at most, downloads/ only what the record and the latest
// releases name, and the last good release is the active version.
TEST_F(LauncherLifeKills, AHundredReleasesLeaveEveryRecordFolderSmall) {
    const auto seed = static_cast<std::uint32_t>(std::random_device{}());
    std::cout << "seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 generator(seed);
    const host::FileCall faulty[] = {host::FileCall::create, host::FileCall::write,  host::FileCall::flush,
                                     host::FileCall::rename, host::FileCall::link,   host::FileCall::unlink,
                                     host::FileCall::pwrite, host::FileCall::reserve};
    // Bounds of what a store may hold between two cycles: the versions the
    // record names with their archives, and the files of the last start, the
    // last download and the last staging.
    const std::map<std::string, std::size_t> bounds{
        {"health", 2},   {"leases", 10},          {"download-intents", 4},
        {"intents", 1},  {"staging", 1},          {"versions", 5},  {"manifests", 5},
        {"rejected", 5},
    };
    std::vector<Release> recent;
    std::vector<LauncherStoreRecord> records{store_->load()};
    std::map<std::string, int> outcomes;
    nlohmann::json good = installed_.reference();
    for (int cycle = 1; cycle <= 100; ++cycle) {
        const int kind = static_cast<int>(generator() % 6);
        const Release r = life_release(cycle, kind != 1);
        recent.push_back(r);
        if (recent.size() > 2) recent.erase(recent.begin());
        records.push_back(store_->load());
        if (records.size() > 2) records.erase(records.begin());
        SCOPED_TRACE("cycle " + std::to_string(cycle) + " kind " + std::to_string(kind));
        publish(r);
        switch (kind) {
            case 0:
            case 1:
                EXPECT_EQ(stage(false), staged_result(r));
                break;
            case 2:
                fs::remove(server_.file_path(served_name(r.archive_target())));
                EXPECT_THROW(stage(false), Error);
                break;
            case 3:
                killed_staging("moment", 1 + generator() % 60);
                break;
            case 5:
                killed_staging("descriptor-store", 0);
                break;
            case 4: {
                const host::FileFault fault(faulty[generator() % std::size(faulty)], EIO, generator() % 40, 1);
                try {
                    stage(false);
                } catch (const std::exception& error) {
                    ++outcomes[std::string("fault: ") + error.what()];
                }
            }
        }
        const auto staged = store_->load();
        ASSERT_FALSE(staged.attempt);
        if (staged.candidate) {
            const auto status = start_candidate();
            const auto record = store_->load();
            if (record.active == staged.candidate) {
                EXPECT_EQ(status, std::optional<int>(0));
                good = json_or_null(record.active);
            } else {
                EXPECT_EQ(json_or_null(record.failed_reference()), json_or_null(staged.candidate));
            }
        }
        const auto record = store_->load();
        if (kind == 0) {
            EXPECT_EQ(json_or_null(record.active), r.reference());
        }
        if (kind == 1) {
            EXPECT_EQ(json_or_null(record.failed_reference()), r.reference());
        }
        EXPECT_EQ(json_or_null(record.active), good);
        for (const auto& [folder, bound] : bounds) EXPECT_LE(entries(folder), bound) << folder;
        std::vector<LauncherStoreRecord> reclaimed_by = records;
        reclaimed_by.push_back(record);
        expect_downloads_named(recent, reclaimed_by);
        ++outcomes["kind " + std::to_string(kind) + (json_or_null(record.active) == r.reference() ? " active" : "")];
    }
    for (const auto& [outcome, count] : outcomes) std::cout << outcome << ": " << count << "\n";

    // And the next good release goes through.
    const Release last = life_release(101, true);
    publish(last);
    EXPECT_EQ(stage(false), staged_result(last));
    EXPECT_EQ(start_candidate(), std::optional<int>(0));
    EXPECT_EQ(json_or_null(store_->load().active), last.reference());
    for (const auto& [folder, bound] : bounds) EXPECT_LE(entries(folder), bound) << folder;
}

// A crash loop: slow, and labelled so a developer can leave it out.
class LauncherStagingCrashes : public LauncherStagingTest {};

// Killed as its extracted tree moves into versions/, at the removal of its
// intent or at a flush between them, a staging leaves the record as it was
// and the next one finishes with nothing left over.
TEST_F(LauncherStagingCrashes, ACrashWhileTheTreeMovesIntoPlaceNeverBlocksTheNext) {
    publish(update_);
    // A first staging settles the trust cache, so that every later one makes
    // the same file calls.
    stage(false);
    const auto touches = [](const host::RecordedCall& call, const std::string& part) {
        return std::any_of(call.files.begin(), call.files.end(), [&](const std::string& file) {
            return file.find("/Data/launcher/" + part) != std::string::npos;
        });
    };
    const auto publication = [&](const host::RecordedCall& call) {
        const bool changes = call.call == host::FileCall::rename || call.call == host::FileCall::unlink ||
                             call.call == host::FileCall::flush;
        const bool staging_folder = std::any_of(call.files.begin(), call.files.end(), [](const std::string& file) {
            return file.ends_with("/Data/launcher/staging");
        });
        return changes && (staging_folder || touches(call, "versions") || touches(call, "intents"));
    };
    LauncherStoreRecord before;
    std::string record;
    const auto calls = testing::crash_at_every_call(
        [&] {
            lay_out();
            before = store_->load();
            record = record_bytes();
        },
        [&] { stage(false); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " " + call.files.front());
            EXPECT_EQ(record_bytes(), record);
            EXPECT_EQ(stage(false), staged_result(update_));
            expect_candidate(update_, before);
        },
        publication);
    // The loop reached the move into versions/ and the intent's removal.
    const auto reached = [&](host::FileCall kind, const std::string& folder, const std::string& end) {
        return std::any_of(calls.begin(), calls.end(), [&](const host::RecordedCall& call) {
            return call.call == kind && publication(call) && touches(call, folder) && call.files.back().ends_with(end);
        });
    };
    EXPECT_TRUE(reached(host::FileCall::rename, "versions/", "/versions/" + update_.sha256()));
    EXPECT_TRUE(reached(host::FileCall::unlink, "intents/", ".json"));
}

// A broken mirror and a full disk, forty times over: wrong archive bytes, an
// admission refused for want of download slots, no space for the partial file.
// No attempt keeps anything it could resume, so none keeps its receipt, and
// the receipt cap never fills: once the mirror is mended the staging succeeds.
TEST_F(LauncherStagingTest, FailedDownloadsTakeTheirReceiptsAlongAndNeverFillTheCap) {
    publish(update_);
    const auto before = store_->load();
    const std::string served = served_name(update_.archive_target());
    std::string spoiled = update_.archive;
    spoiled[spoiled.size() / 2] = static_cast<char>(spoiled[spoiled.size() / 2] ^ 1);
    const auto partial_files = [this] {
        std::vector<std::string> found;
        if (fs::exists(launcher() / "downloads" / "launcher"))
            for (const auto& entry : fs::directory_iterator(launcher() / "downloads" / "launcher"))
                if (entry.path().filename().string() != update_.build_id + ".tar.zst")
                    found.push_back(entry.path().filename().string());
        return found;
    };
    for (int attempt = 0; attempt < 40; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        if (attempt % 3 == 0) {
            server_.put_file(served, spoiled);
            EXPECT_ZARNU_ERROR(stage(false), "hash_mismatch", "Target hash does not match signed metadata");
            server_.put_file(served, update_.archive);
        } else if (attempt % 3 == 1) {
            // Made while the staging runs, past its reclaim of what nothing names.
            std::vector<fs::path> fillers;
            on_phase_ = [&](std::string_view phase) {
                if (phase != "downloading") return;
                for (std::size_t i = names("downloads").size(); i < launcher_download_slots; ++i) {
                    fillers.push_back(launcher() / "downloads" / ("filler-" + std::to_string(i)));
                    fs::create_directory(fillers.back());
                }
            };
            EXPECT_ZARNU_ERROR(stage(false), "launcher_storage_full", "A new target needs bounded partial/checkpoint slots");
            on_phase_ = nullptr;
            for (const fs::path& filler : fillers) fs::remove(filler);
        } else {
            const host::FileFault full(host::FileCall::reserve, ENOSPC);
            EXPECT_ZARNU_CODE(stage(false), "insufficient_space");
        }
        // At most the descriptor's finished download keeps a receipt.
        EXPECT_LE(names("download-intents").size(), 1u);
        EXPECT_EQ(partial_files(), std::vector<std::string>{});
    }
    EXPECT_EQ(stage(false), staged_result(update_));
    expect_candidate(update_, before);
}

// Release after release is published, and each one's download is cut by the
// server after its first byte, a failure that keeps the byte to resume from;
// the next release comes out before any retry. Nothing can continue those
// downloads any more, so none of them may count against the store's caps.
// The cut falls on the descriptor and on the archive in turn.
TEST_F(LauncherStagingTest, DownloadsOfReplacedReleasesNeverFillTheStore) {
    const auto before = store_->load();
    for (int number = 2; number <= 9; ++number) {
        SCOPED_TRACE("release " + std::to_string(number));
        const bool descriptor = number % 2 == 0;
        const Release r = release("build-" + std::to_string(number), "flavour-" + std::to_string(number));
        target_route_ = "files/";
        publish(r);
        serve_raw(descriptor ? launcher_manifest_target() : r.archive_target());
        EXPECT_ZARNU_CODE(stage(false), "network");
        EXPECT_EQ(told_.back().first, descriptor ? "verifying" : "downloading");
        // The cut download and, for an archive, the finished descriptor's receipt.
        EXPECT_LE(names("download-intents").size(), 2u);
        EXPECT_LE(downloaded().size(), 4u) << ::testing::PrintToString(downloaded());
    }
    const Release last = release("build-10", "flavour-10");
    target_route_ = "files/";
    publish(last);
    EXPECT_EQ(stage(false), staged_result(last));
    expect_candidate(last, before);
    expect_only_targets_of(last);
}

// A slow loop, labelled so a developer can leave it out.
class LauncherStagingFaults : public LauncherStagingTest {};

// A staging that ends after its archive finished and before its descriptor
// is stored (here a descriptor of other bytes stands in its place, as a
// failed write leaves the staging) leaves a finished archive that no
// receipt, stored descriptor or kept version names. Release after release
// ends so and is superseded: each leftover goes once nothing names it. Then
// the archives that more such ends than downloads/ has slots would have
// left, copies of the last one, do not keep the next good release out.
TEST_F(LauncherStagingFaults, ArchivesWhoseDescriptorWasNeverStoredNeverFillTheDownloads) {
    const auto before = store_->load();
    Release r;
    for (int number = 2; number <= 6; ++number) {
        SCOPED_TRACE("release " + std::to_string(number));
        r = flat_release("build-" + std::to_string(number), "flavour-" + std::to_string(number));
        publish(r);
        write_text(launcher() / "manifests" / (r.sha256() + ".json"), "other bytes");
        EXPECT_ZARNU_ERROR(stage(false), "content_mismatch", "Immutable launcher descriptor changed");
        EXPECT_EQ(read_text(launcher() / "downloads" / r.archive_target()), r.archive);
        // The descriptor's download and this release's archive.
        EXPECT_EQ(names("downloads").size(), 2u);
    }
    for (std::uint64_t i = 0; i < launcher_download_slots; ++i)
        write_text(launcher() / "downloads" / ("build-" + std::to_string(100 + i) + ".tar.zst"), r.archive);
    const Release last = flat_release("build-200", "flavour-200");
    publish(last);
    EXPECT_EQ(stage(false), staged_result(last));
    expect_candidate(last, before);
    expect_only_targets_of(last);
    std::vector<std::string> manifests{installed_.sha256() + ".json", last.sha256() + ".json"};
    std::sort(manifests.begin(), manifests.end());
    EXPECT_EQ(names("manifests"), manifests);
}

// Killed while it makes its staging folder (made under a temporary name, then
// renamed into place), a staging leaves that temporary folder; sixteen such
// kills, one more than staging/ holds, never refuse the next staging.
TEST_F(LauncherStagingCrashes, StagingsKilledAsTheyMakeTheirFolderNeverFillTheStagingFolder) {
    publish(update_);
    // A staged release whose tree is then lost: every staging of it from
    // here on downloads nothing and extracts it afresh.
    EXPECT_EQ(stage(false), staged_result(update_));
    const auto recorded = [&] {
        fs::remove_all(version(update_));
        return store_->load();
    };
    auto before = recorded();
    std::vector<host::RecordedCall> calls;
    {
        host::FileCallRecorder recorder;
        EXPECT_EQ(stage(false), staged_result(update_));
        calls = recorder.calls();
    }
    std::uint64_t skip = 0;
    bool found = false;
    for (const host::RecordedCall& call : calls) {
        if (call.call != host::FileCall::rename_exclusive) continue;
        if (call.files.front().find("/Data/launcher/staging/.zarnu-") != std::string::npos) {
            found = true;
            break;
        }
        ++skip;
    }
    ASSERT_TRUE(found) << ::testing::PrintToString(testing::call_steps(calls));
    before = recorded();
    std::size_t left = 0;
    for (int kill = 0; kill < 16; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        client_.reset();  // the trust folder's lock belongs to the child now
        const int status = testing::run_in_child([&] {
            const host::FileCrash crash(host::FileCall::rename_exclusive, skip);
            stage(false);
        });
        ASSERT_EQ(status, 128 + SIGKILL);
        for (const std::string& name : names("staging")) left += name.starts_with(".zarnu-") ? 1 : 0;
        EXPECT_LE(names("staging").size(), 1u);
    }
    EXPECT_EQ(left, 16u);
    EXPECT_EQ(stage(false), staged_result(update_));
    expect_candidate(update_, before);
}

// A version the record no longer names is retired: its descriptor, its tree
// and its lease. Killed at any step of that, a staging
// leaves no half-removed tree that a start could take for a version, even
// one that lost the record and falls back to the newest intact version; the
// next staging finishes the retirement.
TEST_F(LauncherStagingCrashes, ARetirementKilledAtAnyStepIsFinishedAndNeverLeavesAVersionToChoose) {
    publish(update_);
    const Release retired = release("build-0", "retired");
    const fs::path tree = version(retired);
    const auto touches_retired = [&](const host::RecordedCall& call) {
        return std::any_of(call.files.begin(), call.files.end(), [&](const std::string& file) {
            return file.find(retired.sha256()) != std::string::npos;
        });
    };
    LauncherStoreRecord before;
    std::string record;
    const auto calls = testing::crash_at_every_call(
        [&] {
            lay_out();
            testing::store_launcher_version(launcher(), retired.build_id, retired.text);
            std::vector<testing::SnapshotFile> files;
            for (const auto& [path, file] : retired.payload) files.push_back({path, file.content, file.executable});
            fs::remove(tree);
            testing::write_snapshot_tree(tree, files);
            FileLock(launcher() / "leases/versions" / (retired.sha256() + ".lock"), false, LockMode::shared);
            // The newest folder, which a fallback would try first.
            fs::last_write_time(tree, fs::last_write_time(version(installed_)) + std::chrono::hours(1));
            before = store_->load();
            record = record_bytes();
        },
        [&] { stage(false); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " " + call.files.back());
            EXPECT_EQ(record_bytes(), record);
            // Without the record, the fallback takes the retired version only while it is whole.
            fs::rename(launcher() / "installation.json", tuf_.folder / "record");
            const auto fallback = store_->fallback_active();
            if (fallback == retired.reference()) {
                EXPECT_TRUE(holds(retired, tree));
            } else {
                EXPECT_EQ(fallback, installed_.reference());
            }
            fs::rename(tuf_.folder / "record", launcher() / "installation.json");
            EXPECT_EQ(stage(false), staged_result(update_));
            expect_candidate(update_, before);
            EXPECT_FALSE(fs::exists(tree));
            EXPECT_FALSE(fs::exists(launcher() / "manifests" / (retired.sha256() + ".json")));
            EXPECT_FALSE(fs::exists(launcher() / "leases/versions" / (retired.sha256() + ".lock")));
        },
        [&](const host::RecordedCall& call) {
            const bool removes = call.call == host::FileCall::unlink || call.call == host::FileCall::remove_file ||
                                 call.call == host::FileCall::remove_directory || call.call == host::FileCall::flush;
            return removes && touches_retired(call);
        });
    EXPECT_GT(std::count_if(calls.begin(), calls.end(), touches_retired), 4);
}

// Killed while it writes a checkpoint of the archive's download, a staging
// leaves the write's temporary beside it; once the next staging has finished
// that download, nothing of the killed one is left.
TEST_F(LauncherStagingCrashes, AStagingKilledAtACheckpointWriteLeavesNothingOnceTheNextFinishes) {
    publish(update_);
    stage(false);
    LauncherStoreRecord before;
    // The steps after a checkpoint's temporary holds its bytes.
    const auto temporary_written = [](const host::RecordedCall& call) {
        const bool step = call.call == host::FileCall::flush || call.call == host::FileCall::link ||
                          call.call == host::FileCall::rename || call.call == host::FileCall::unlink;
        return step && std::any_of(call.files.begin(), call.files.end(), [](const std::string& file) {
                   return file.find("/Data/launcher/downloads/launcher/") != std::string::npos &&
                          file.find(".resume.json.") != std::string::npos;
               });
    };
    const auto calls = testing::crash_at_every_call(
        [&] {
            lay_out();
            before = store_->load();
        },
        [&] { stage(false); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " " + call.files.back());
            EXPECT_EQ(stage(false), staged_result(update_));
            expect_candidate(update_, before);
            expect_only_targets_of(update_);
        },
        temporary_written);
    // The loop reached a temporary's rename over a checkpoint.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const host::RecordedCall& call) {
        return call.call == host::FileCall::rename && call.files.back().ends_with(".resume.json");
    }));
}

// A descriptor authorized by SHA-512 alone is valid for the repository, but
// an unattended check has nothing to compare with the installed versions.
TEST_F(LauncherStagingTest, ADescriptorWithoutASha256IsRefusedUnattendedAndStagedOnRequest) {
    edit_targets_ = [this](nlohmann::json& targets) {
        targets[launcher_manifest_target()]["hashes"] = {{"sha512", digest(update_.text, "sha512")}};
    };
    publish(update_);
    const auto before = store_->load();
    const std::string record = record_bytes();
    const std::size_t mark = requests();
    EXPECT_ZARNU_ERROR(stage(true), "content_mismatch", "Launcher descriptor is not authorized with a SHA-256 hash");
    EXPECT_EQ(told_, Phases{});
    EXPECT_EQ(fetched(mark, launcher_manifest_target()).size(), 0u);
    EXPECT_EQ(names("downloads"), std::vector<std::string>{});
    EXPECT_EQ(record_bytes(), record);

    EXPECT_EQ(stage(false), staged_result(update_));
    expect_candidate(update_, before);
}

TEST_F(LauncherStagingTest, AnArchiveOverOneGibibyteStopsAtTheDescriptor) {
    // Only the metadata declares that length; no such archive exists.
    const Release huge = release("build-2", "new", 0, [](nlohmann::json& d) { d["archive"]["length"] = 1073741825; });
    publish(huge, huge.text);
    const std::string record = record_bytes();
    EXPECT_ZARNU_ERROR(stage(false), "size_limit", "Launcher payload exceeds bounded native package limits");
    EXPECT_EQ(fetched(0, launcher_manifest_target()).size(), 1u);
    EXPECT_EQ(fetched(0, huge.archive_target()).size(), 0u);
    EXPECT_EQ(names("downloads"), std::vector<std::string>{launcher_manifest_target()});
    EXPECT_EQ(names("manifests"), std::vector<std::string>{installed_.sha256() + ".json"});
    EXPECT_EQ(record_bytes(), record);
}

// A refusal of `progress` stops the work at hand with "cancelled" and leaves
// the record alone; the lock is given back and the next staging finishes.
TEST_F(LauncherStagingTest, CancellingAnyPhaseKeepsTheRecordAndTheNextStagingFinishes) {
    publish(update_);
    for (const std::string phase : {"verifying", "downloading", "staging"}) {
        SCOPED_TRACE(phase);
        lay_out();
        const auto before = store_->load();
        const std::string record = record_bytes();
        EXPECT_ZARNU_CODE(stage(false, [&](std::uint64_t, std::uint64_t) { return told_.back().first != phase; }),
                          "cancelled");
        EXPECT_EQ(told_.back().first, phase);
        EXPECT_EQ(record_bytes(), record);
        expect_installed_selected();
        EXPECT_FALSE(fs::exists(version(update_)));
        // An extraction cut short keeps its intent and folder until the next staging.
        EXPECT_EQ(names("intents").size(), phase == "staging" ? 1u : 0u);
        EXPECT_EQ(names("staging").size(), phase == "staging" ? 1u : 0u);

        EXPECT_EQ(stage(false), staged_result(update_));
        expect_candidate(update_, before);
    }
}

// What a staging killed at each point leaves, and the next staging's way on
// from there: the archive resumes from its checkpoint, a moved folder is
// adopted, an abandoned extraction is removed.
TEST_F(LauncherStagingTest, AStagingKilledAnywhereKeepsTheOldVersionAndTheNextOneFinishes) {
    // Past one download checkpoint (8 MiB), so that the archive can resume.
    const Release large = release("build-2", "large", 12u << 20);
    publish(large);
    const std::uint64_t cut = 10u << 20;
    const std::string descriptor_target = launcher_manifest_target();
    const std::string archive_target = large.archive_target();
    const std::string marker_suffix = ".partial.resume.json";

    for (const std::string point : {"descriptor", "archive", "staging", "extraction", "activating"}) {
        SCOPED_TRACE(point);
        lay_out();
        const auto before = store_->load();
        const std::string record = record_bytes();
        const fs::path output = tuf_.folder / ("run-" + point);
        fs::create_directories(output);
        client_.reset();  // the trust folder's lock belongs to the child now
        testing::ProgramRun run(testing::helper_program("interrupted_staging"),
                                {data_.string(), tuf_.trust.string(), metadata_origin(), target_origin(),
                                 server_.ca_bundle().string(), point, std::to_string(cut)},
                                {}, output);
        ASSERT_EQ(run.wait(), 128 + SIGKILL) << run.standard_error();

        EXPECT_EQ(record_bytes(), record);
        expect_installed_selected();
        std::uint64_t received = 0;
        std::string abandoned;
        if (point == "descriptor") {
            const auto left = names("downloads");
            ASSERT_EQ(left.size(), 2u);
            EXPECT_TRUE(left[0].starts_with(descriptor_target + ".") && left[0].ends_with(".partial"));
            EXPECT_EQ(left[1], left[0] + ".resume.json");
            EXPECT_EQ(names("download-intents").size(), 1u);
        } else if (point == "archive") {
            EXPECT_EQ(read_text(launcher() / "downloads" / descriptor_target), large.text);
            std::vector<std::string> markers;
            for (const auto& entry : fs::directory_iterator(launcher() / "downloads" / "launcher"))
                if (entry.path().filename().string().ends_with(marker_suffix)) markers.push_back(entry.path());
            ASSERT_EQ(markers.size(), 1u);
            received = parse_json(read_text(markers[0]), 16384).at("received").get<std::uint64_t>();
            EXPECT_GE(received, 8u << 20);
            EXPECT_LE(received, cut);
            EXPECT_EQ(names("download-intents").size(), 2u);
        } else {
            EXPECT_EQ(read_text(launcher() / "manifests" / (large.sha256() + ".json")), large.text);
            EXPECT_EQ(names("download-intents"), std::vector<std::string>{});
            EXPECT_EQ(read_text(launcher() / "downloads" / archive_target), large.archive);
        }
        if (point == "descriptor" || point == "archive") {
            EXPECT_EQ(names("manifests"), std::vector<std::string>{installed_.sha256() + ".json"});
        }
        if (point == "extraction") {
            const auto intents = names("intents");
            ASSERT_EQ(intents.size(), 1u);
            abandoned = intents[0].substr(0, 32);
            EXPECT_EQ(parse_json(read_text(launcher() / "intents" / intents[0]), 4096),
                      (nlohmann::json{{"kind", "zarnu-launcher-staging"},
                                      {"nonce", abandoned},
                                      {"reference", large.reference()},
                                      {"schema_version", 1}}));
            EXPECT_EQ(intents[0], abandoned + ".json");
            EXPECT_EQ(names("staging"), std::vector<std::string>{abandoned});
        } else {
            EXPECT_EQ(names("intents"), std::vector<std::string>{});
            EXPECT_EQ(names("staging"), std::vector<std::string>{});
        }
        EXPECT_EQ(fs::exists(version(large)), point == "activating");
        if (point == "activating") {
            EXPECT_TRUE(holds(large, version(large)));
        }

        const std::size_t mark = requests();
        EXPECT_EQ(stage(false), staged_result(large));
        const auto archive_fetches = fetched(mark, archive_target);
        if (point == "archive") {
            ASSERT_EQ(archive_fetches.size(), 1u);
            EXPECT_EQ(archive_fetches[0].range,
                      "bytes=" + std::to_string(received) + "-" + std::to_string(large.archive.size() - 1));
        } else if (point != "descriptor") {
            EXPECT_EQ(archive_fetches.size(), 0u);
        }
        if (point == "activating") {
            EXPECT_EQ(told_, (Phases{{"verifying", true}, {"downloading", true}, {"activating", false}}));
        } else {
            EXPECT_EQ(told_, every_phase);
        }
        // An abandoned extraction is removed, not reused.
        expect_candidate(large, before);
    }
}

}  // namespace
}  // namespace zarnu
