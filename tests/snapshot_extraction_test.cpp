/*
 * Runs extract_snapshot on archives built in temporary folders and checks the tree it leaves, its
 * progress reports and its refusals. A test usually packs tar entries into a Zstandard frame and
 * derives the manifest from those same bytes, so the archive passes authentication and any refusal
 * has to come from a later step. The Extraction fixture keeps archive and destination side by
 * side; ReservedExtraction adds a tree prepared beforehand. Later tests inject file-layer faults,
 * record calls or end the run at each call, using progress reports to tell which file is in hand.
 * Without a prepared tree the destination must not exist, so loops clear or renew it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive_builder.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/storage/reserved_tree.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::SnapshotFile;
using testing::TarEntry;
using testing::TarEntryType;
using testing::TarFormat;
using testing::TempDir;
using testing::ZstdOptions;

// Makes repeatable filler: the same size and seed give the same bytes, so a test can compare a
// file read back with the list it came from, and different seeds keep the files apart.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& c : bytes) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same
        // wherever unsigned has 32 bits. Seed 7 gives 7 * 1103515245 + 12345, which wraps to
        // 3429651764.
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte is taken from
        // bits 16 to 23. The state 3429651764 shifted right by 16 is 52332, whose low byte is
        // 0x6C.
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// The order and the sizes matter to the tests below. They use the indexes 0 and 1, drop the last
// entry to make README.txt missing, and count reports on the basis that bin/game is one piece and
// data/level1.pak several. The lengths 20, 150000, 0 and 10 add up to 150030. Appending here or
// reordering changes which file those tests hit.
const std::vector<SnapshotFile> snapshot_files{
    {"bin/game", "#!/bin/sh\nexec true\n", true},
    {"data/level1.pak", pattern(150000, 7), false},
    {"data/empty.dat", "", false},
    {"README.txt", "Have fun.\n", false},
};

// Archive and destination are siblings in one temporary folder, and the destination is
// deliberately not created, since extraction without a prepared tree refuses one that exists.
class Extraction : public ::testing::Test {
protected:
    fs::path archive() const { return temp / "snapshot.tar.zst"; }
    fs::path destination() const { return temp / "dest"; }

    // Places archive bytes and returns a manifest of `files` that authenticates them.
    SnapshotManifest place(const std::string& bytes, const std::vector<SnapshotFile>& files = snapshot_files) {
        // The manifest is computed from the bytes just written, whatever they hold, so a damaged
        // archive placed this way still matches its manifest. A test of the authentication itself
        // has to write other bytes than those the manifest was made from.
        testing::write_bytes(archive(), bytes);
        return testing::snapshot_manifest(files, bytes);
    }

    std::set<std::string> names_beside_destination() const {
        const auto names = testing::folder_names(temp.path());
        return {names.begin(), names.end()};
    }

    // GoogleTest constructs a new fixture object for each test, so no test sees the files of
    // another.
    TempDir temp;
};

std::string plain_archive(const std::vector<SnapshotFile>& files = snapshot_files, TarFormat format = TarFormat::pax) {
    return testing::snapshot_archive(testing::tar_entries(files), format);
}

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST_F(Extraction, WritesAPrivateVerifiedTree) {
    const SnapshotManifest manifest = place(plain_archive());
    Progress calls;
    // With nullptr as the last argument there is no prepared tree, and extraction creates the
    // destination itself.
    extract_snapshot(manifest, archive(), destination(),
                     [&](std::uint64_t done, std::uint64_t total) {
                         calls.emplace_back(done, total);
                         // Returning true lets the extraction go on; false cancels it, as
                         // RefusalStopsAtTheNextHeaderOrPiece shows.
                         return true;
                     },
                     nullptr);

    for (const auto& file : snapshot_files) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(testing::read_text(destination() / file.path), file.content);
        EXPECT_EQ(testing::node_mode(destination() / file.path), file.executable ? 0700u : 0600u);
    }
    // The empty name checks the destination itself, which must be as private as the folders
    // created inside it.
    for (const char* folder : {"", "bin", "data"}) {
        EXPECT_EQ(testing::node_mode(destination() / folder), 0700u) << folder;
    }
    EXPECT_EQ(fs::file_size(destination() / "data/empty.dat"), 0u);

    // Twice from 0 to the expanded length: writing, then verifying.
    const std::uint64_t total = manifest.expanded_length;
    // A fatal assertion, because front() and back() below are undefined on an empty vector.
    ASSERT_FALSE(calls.empty());
    int passes = 1;
    EXPECT_EQ(calls.front().first, 0u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, total);
        // A drop in the done value marks the start of a new pass. For these files the reports run
        // from 0 up to 150030, fall to 0 and climb to 150030 again: one drop, so two passes. The
        // comparison is strict because neighbouring reports may carry the same value, for instance
        // around the empty file, without starting a pass. At the drop, the pass before must have
        // ended at the total.
        if (calls[i].first < calls[i - 1].first) {
            ++passes;
            EXPECT_EQ(calls[i - 1].first, total);
            EXPECT_EQ(calls[i].first, 0u);
        }
    }
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    // The large file arrives in several pieces, each reported.
    EXPECT_GT(calls.size(), 2 * snapshot_files.size() + 4);
}

TEST_F(Extraction, TarDialectsAndLongPortableNames) {
    std::vector<SnapshotFile> files = snapshot_files;
    // The last component has 204 characters, more than the 100-byte name field of a ustar header
    // can hold, and the prefix field can take over only whole leading folders. The name therefore
    // needs a pax or GNU extension, which is why the ustar run further down uses the plain list.
    files.push_back({"long/" + std::string(200, 'n') + ".dat", "a long portable name", false});
    for (TarFormat format : {TarFormat::pax, TarFormat::gnu}) {
        SCOPED_TRACE(static_cast<int>(format));
        // Both dialects write to the same destination, so the tree of the previous round has to go
        // before the next extraction.
        fs::remove_all(destination());
        const SnapshotManifest manifest = place(plain_archive(files, format), files);
        // An empty progress function is accepted and means that nobody is told and nothing is
        // cancelled.
        extract_snapshot(manifest, archive(), destination(), {}, nullptr);
        EXPECT_EQ(testing::read_text(destination() / files.back().path), "a long portable name");
    }
    fs::remove_all(destination());
    const SnapshotManifest manifest = place(plain_archive(snapshot_files, TarFormat::ustar));
    extract_snapshot(manifest, archive(), destination(), {}, nullptr);
    EXPECT_EQ(testing::read_text(destination() / "README.txt"), "Have fun.\n");
}

TEST_F(Extraction, ZerosInsideTheFrameWithinTheBoundAreConsumed) {
    // The zeros count as decoded bytes. The bound for these four files is 150030 + 4 * 8192 +
    // 10240 = 193038, which leaves room for them after the tar stream. The hostile case "zeros in
    // the frame past the bound" covers the other side of the edge.
    const std::string bytes = testing::snapshot_archive(testing::tar_entries(snapshot_files), TarFormat::pax, {}, 20000);
    const SnapshotManifest manifest = place(bytes);
    extract_snapshot(manifest, archive(), destination(), {}, nullptr);
    EXPECT_EQ(testing::read_text(destination() / "bin/game"), snapshot_files[0].content);
}

TEST_F(Extraction, ArchiveIsAuthenticatedBeforeAnythingIsCreated) {
    const std::string bytes = plain_archive();
    const std::string sentence = "Snapshot differs from its verified application manifest";
    // One archive loses its last byte and the other gains a zero byte, so both differ from the
    // manifest in length.
    for (const std::string& changed : {bytes.substr(0, bytes.size() - 1), bytes + '\0'}) {
        // Built from the unchanged bytes, unlike in place(), so that the file on disk is the one
        // that disagrees.
        const SnapshotManifest manifest = testing::snapshot_manifest(snapshot_files, bytes);
        testing::write_bytes(archive(), changed);
        EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), destination(), {}, nullptr), "content_mismatch",
                           sentence);
        EXPECT_FALSE(fs::exists(destination()));
    }

    std::string flipped = bytes;
    // A single changed bit keeps the length right, so the difference can be found in the content
    // alone.
    flipped[flipped.size() / 2] ^= 1;
    testing::write_bytes(archive(), flipped);
    const SnapshotManifest manifest = testing::snapshot_manifest(snapshot_files, bytes);
    EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), destination(), {}, nullptr), "content_mismatch", sentence);

    // The correct bytes go back first. The link then leads to an archive that would match, and the
    // refusal is due to the link itself.
    testing::write_bytes(archive(), bytes);
    const fs::path links = testing::user_link_folder(temp.path());
    fs::create_symlink(archive(), links / "linked.tar.zst");
    EXPECT_ZARNU_ERROR(extract_snapshot(manifest, links / "linked.tar.zst", destination(), {}, nullptr),
                       "content_mismatch", sentence);
    // A missing archive gives the same code and sentence as an altered one, so callers need not
    // tell the two apart.
    EXPECT_ZARNU_ERROR(extract_snapshot(manifest, temp / "missing.tar.zst", destination(), {}, nullptr),
                       "content_mismatch", sentence);
    EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(Extraction, DestinationMustBeFresh) {
    const SnapshotManifest manifest = place(plain_archive());
    // Even an empty folder counts as existing. The refusal must also leave it as it was, which the
    // check after the call confirms.
    fs::create_directory(destination());
    EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), destination(), {}, nullptr), "staging_exists",
                       "A fresh staging directory is required");
    EXPECT_TRUE(fs::is_empty(destination()));
}

// One row of the table of refused archives. The test calls `archive` for the bytes, derives the
// manifest from `files` and those bytes, and expects `code` and, if given, `message`.
struct Hostile {
    std::string name;
    // A function rather than finished bytes, because the absolute-name case needs the path of the
    // temporary folder that exists while its row runs.
    std::function<std::string(const fs::path& temp)> archive;
    std::string code;
    std::string message;  // empty: only the code is fixed
    // What the manifest lists, not what the archive holds. A row whose archive is built from
    // another list must name that list here, as the last row does; otherwise it would be refused
    // for its inventory before reaching the point under test.
    std::vector<SnapshotFile> files = snapshot_files;
};

// Puts extra entries around the genuine ones. Those in `before` are met while the tree is still
// empty; those in `after` are met once the listed files have gone by, which is what a duplicate
// needs.
std::vector<TarEntry> with_entries(std::vector<TarEntry> before, std::vector<TarEntry> after = {}) {
    std::vector<TarEntry> entries = std::move(before);
    for (auto& entry : testing::tar_entries(snapshot_files)) entries.push_back(std::move(entry));
    for (auto& entry : after) entries.push_back(std::move(entry));
    return entries;
}

// The snapshot's entries with one of them changed.
std::vector<TarEntry> changed_entry(const std::string& path, const std::function<void(TarEntry&)>& change) {
    std::vector<TarEntry> entries = testing::tar_entries(snapshot_files);
    for (auto& entry : entries) {
        // The path is compared before the change runs, so a change may rename the entry. A path
        // that matches nothing leaves the archive genuine, and the row would then fail because no
        // refusal comes.
        if (entry.path == path) change(entry);
    }
    return entries;
}

std::string archive_of(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::pax) {
    return testing::snapshot_archive(entries, format);
}

// Twenty files with little content, so that the allowance per file makes up nearly the whole
// decoded-byte bound. Names 0 to 9 hold 9 bytes each and 10 to 19 hold 10, 190 bytes in total.
std::vector<SnapshotFile> many_small_files() {
    std::vector<SnapshotFile> files;
    for (int i = 0; i < 20; ++i) files.push_back({"f/" + std::to_string(i), "content " + std::to_string(i), i == 0});
    return files;
}

// These sentences are compared word for word and shared by several rows, so rewording one in the
// extractor means changing it here once.
const std::string only_files = "Only ordinary files are accepted in snapshots";
const std::string unexpected = "Archive contains an unexpected or duplicate file";
const std::string length_or_mode = "Archive file length or mode differs from manifest";
const std::string one_frame = "Snapshot must contain exactly one ordinary Zstandard frame";

TEST_F(Extraction, HostileArchivesAreRefusedWithoutWritingOutsideTheDestination) {
    const std::vector<Hostile> cases{
        {"absolute name",
         [](const fs::path& t) { return archive_of(with_entries({{(t / "escaped").string(), "x"}})); }, "unsafe_path",
         "Path must be a safe relative path"},
        {"parent component", [](const fs::path&) { return archive_of(with_entries({{"../escaped", "x"}})); },
         "unsafe_path", "Path contains an unsafe component"},
        {"folder entry bin/",
         [](const fs::path&) { return archive_of(with_entries({{"bin", "", 0755, TarEntryType::directory}})); },
         "unsafe_path", "Trailing path separator is not allowed"},
        {"folder entry bin",
         [](const fs::path&) {
             // A directory entry made the usual way comes out as "bin/" and fails on its trailing
             // separator, as the row above shows. To reach the type check, an ordinary empty entry
             // named "bin" is written first and its type byte is then changed to '5', the tar code
             // for a directory.
             std::string tar = testing::tar_stream(with_entries({{"bin", ""}}), TarFormat::ustar);
             testing::retype_tar_entry(tar, "bin", '5');
             return testing::zstd_frame(tar);
         },
         "archive_type", only_files},
        {"symbolic link",
         [](const fs::path&) {
             return archive_of(changed_entry("README.txt", [](TarEntry& e) {
                 e = {"README.txt", "", 0777, TarEntryType::symlink, "../../escaped"};
             }));
         },
         "archive_type", only_files},
        {"hard link",
         [](const fs::path&) {
             // The link's target is itself a listed file inside the tree; a hard link is refused
             // all the same.
             return archive_of(changed_entry("README.txt", [](TarEntry& e) {
                 e = {"README.txt", "", 0644, TarEntryType::hardlink, "bin/game"};
             }));
         },
         "archive_type", only_files},
        {"named pipe",
         [](const fs::path&) {
             return archive_of(changed_entry("README.txt", [](TarEntry& e) { e.type = TarEntryType::fifo; }));
         },
         "archive_type", only_files},
        {"extended attributes in a pax header",
         [](const fs::path&) {
             // Path, content and mode stay as listed, so the attribute alone is the reason for the
             // refusal.
             return archive_of(
                 changed_entry("README.txt", [](TarEntry& e) { e.xattrs = {{"com.example.quarantine", "1"}}; }));
         },
         "archive_type", only_files},
        {"sparse entry",
         [](const fs::path&) {
             return archive_of(
                 changed_entry("data/level1.pak", [](TarEntry& e) { e.sparse = {{0, 1000}, {100000, 1000}}; }));
         },
         "archive_type", only_files},
        {"duplicate name", [](const fs::path&) { return archive_of(with_entries({}, {{"README.txt", "Have fun.\n"}})); },
         "archive_inventory", unexpected},
        {"case variant",
         [](const fs::path&) {
             // Names are matched exactly. The code is the one for an unexpected file, not for a
             // missing one, because the entry is refused when it is met, before the end of the
             // stream could show that README.txt never came.
             return archive_of(changed_entry("README.txt", [](TarEntry& e) { e.path = "readme.txt"; }));
         },
         "archive_inventory", unexpected},
        {"unlisted file", [](const fs::path&) { return archive_of(with_entries({}, {{"data/extra", "x"}})); },
         "archive_inventory", unexpected},
        {"group-writable executable",
         [](const fs::path&) { return archive_of(changed_entry("bin/game", [](TarEntry& e) { e.mode = 0775; })); },
         "archive_inventory", length_or_mode},
        {"set-user-ID executable",
         [](const fs::path&) { return archive_of(changed_entry("bin/game", [](TarEntry& e) { e.mode = 04755; })); },
         "archive_inventory", length_or_mode},
        {"executable bit on a data file",
         [](const fs::path&) { return archive_of(changed_entry("README.txt", [](TarEntry& e) { e.mode = 0755; })); },
         "archive_inventory", length_or_mode},
        {"executable without its bit",
         [](const fs::path&) { return archive_of(changed_entry("bin/game", [](TarEntry& e) { e.mode = 0644; })); },
         "archive_inventory", length_or_mode},
        {"shorter file",
         [](const fs::path&) {
             // Nine bytes instead of the ten in the manifest.
             return archive_of(changed_entry("README.txt", [](TarEntry& e) { e.content.pop_back(); }));
         },
         "archive_inventory", length_or_mode},
        {"name that is not UTF-8",
         [](const fs::path&) { return archive_of(with_entries({{"data/\xff.pak", "x"}}), TarFormat::gnu); },
         "archive_path", "Archive path is not valid UTF-8"},
        {"content other than listed",
         [](const fs::path&) {
             // One character differs and the length stays 10, so the entry passes the length and
             // mode check and is caught by the hash.
             return archive_of(changed_entry("README.txt", [](TarEntry& e) { e.content = "Have fun!\n"; }));
         },
         "content_mismatch", "Extracted file hash differs from manifest"},
        {"listed file missing",
         [](const fs::path&) {
             // The last entry, README.txt, is left out. What remains is a well-formed archive
             // whose entries are all listed, so the gap shows at the end of the stream.
             auto entries = testing::tar_entries(snapshot_files);
             entries.pop_back();
             return archive_of(entries);
         },
         "archive", "Snapshot is incomplete or malformed"},
        {"second frame",
         [](const fs::path&) { return archive_of(testing::tar_entries(snapshot_files)) + testing::zstd_frame("more"); },
         "archive", ""},
        {"skippable frame first",
         [](const fs::path&) {
             // Zstandard decoders step over skippable frames, so plain decompression would yield
             // the expected tar stream here. The frame structure has to be looked at for this to
             // be refused.
             return testing::zstd_skippable_frame("hello") + archive_of(testing::tar_entries(snapshot_files));
         },
         "archive", one_frame},
        {"skippable frame after",
         [](const fs::path&) {
             return archive_of(testing::tar_entries(snapshot_files)) + testing::zstd_skippable_frame("hello");
         },
         "archive", ""},
        {"byte after the frame",
         [](const fs::path&) { return archive_of(testing::tar_entries(snapshot_files)) + std::string(1, '\0'); },
         "archive", ""},
        {"not a Zstandard frame",
         [](const fs::path&) { return testing::tar_stream(testing::tar_entries(snapshot_files)); }, "archive",
         one_frame},
        {"frame cut short",
         [](const fs::path&) {
             const std::string frame = archive_of(testing::tar_entries(snapshot_files));
             // The manifest is made from the shortened bytes, so authentication passes and the
             // decoding has to notice that the end is missing.
             return frame.substr(0, frame.size() - 8);
         },
         "archive", ""},
        {"window above 2^26",
         [](const fs::path&) {
             ZstdOptions wide;
             // A window of 2^27 bytes, one step above the accepted 2^26.
             wide.window_log = 27;
             // When the content size is known, the encoder shrinks the window to fit it, and this
             // small tar stream would end up far below the limit. Leaving the size out keeps the
             // large window in the frame header.
             wide.known_size = false;
             const std::string frame =
                 testing::zstd_frame(testing::tar_stream(testing::tar_entries(snapshot_files)), wide);
             // Guards the row itself: if the frame did not declare the large window, the row would
             // no longer test the limit.
             EXPECT_GT(testing::zstd_window_size(frame), std::uint64_t{1} << 26);
             return frame;
         },
         "archive", ""},
        // The frame goes on with zeros after the tar stream's end, one byte
        // beyond the decoded-byte bound: expanded length + 8192 per file + 10240.
        {"zeros in the frame past the bound",
         [](const fs::path&) {
             const auto files = many_small_files();
             const std::string tar = testing::tar_stream(testing::tar_entries(files));
             std::uint64_t expanded = 0;
             for (const auto& file : files) expanded += file.content.size();
             // With 190 bytes of content this is 190 + 8192 * 20 + 10240 = 174270. The next line
             // pads the tar stream to 174271 bytes. The subtraction there is unsigned, so the
             // stream must stay shorter than the bound; many small files see to that.
             const std::uint64_t bound = expanded + 8192 * files.size() + 10240;
             return testing::zstd_frame(tar + std::string(bound - tar.size() + 1, '\0'));
         },
         "size_limit", "Decoded tar stream exceeds authenticated expansion bounds", many_small_files()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder, so something left by one row cannot be blamed on the next.
        TempDir scratch;
        const fs::path archive_path = scratch / "snapshot.tar.zst";
        const fs::path dest = scratch / "dest";
        // The absolute name is built from this folder, so a file written through it would appear
        // in the listing checked below.
        const std::string bytes = c.archive(scratch.path());
        testing::write_bytes(archive_path, bytes);
        const SnapshotManifest manifest = testing::snapshot_manifest(c.files, bytes);
        if (c.message.empty()) {
            EXPECT_ZARNU_CODE(extract_snapshot(manifest, archive_path, dest, {}, nullptr), c.code);
        } else {
            EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive_path, dest, {}, nullptr), c.code, c.message);
        }
        // The destination remains after each of these refusals, and nothing else may stand beside
        // it. A file written through "../escaped" would show up here as a third name.
        EXPECT_EQ(testing::folder_names(scratch.path()), (std::vector<std::string>{"dest", "snapshot.tar.zst"}));
        EXPECT_EQ(testing::read_text(archive_path), bytes);
    }
}

TEST_F(Extraction, FilesFinishedBeforeAFailureStay) {
    // Archive order: bin/game, data/level1.pak, data/empty.dat, then a
    // duplicate of bin/game before README.txt.
    auto entries = testing::tar_entries(snapshot_files);
    // Inserting a copy of an element of the same vector is allowed by the standard library even if
    // the storage moves. The copy has the same content as the first bin/game, so it is refused for
    // being a repeat and not for a difference.
    entries.insert(entries.begin() + 3, entries.front());
    const SnapshotManifest manifest = place(archive_of(entries));
    EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), destination(), {}, nullptr), "archive_inventory",
                       unexpected);
    EXPECT_EQ(testing::read_text(destination() / "data/level1.pak"), snapshot_files[1].content);
    EXPECT_EQ(testing::node_mode(destination() / "bin/game"), 0700u);
    EXPECT_TRUE(fs::exists(destination() / "data/empty.dat"));
    EXPECT_FALSE(fs::exists(destination() / "README.txt"));
}

TEST_F(Extraction, RefusalStopsAtTheNextHeaderOrPiece) {
    const SnapshotManifest manifest = place(plain_archive());
    const std::uint64_t game_length = snapshot_files[0].content.size();

    // Reports come at each header and after each piece: bin/game's header,
    // its one piece, then data/level1.pak's header, then its first piece.
    // Which value a report carries depends on how far flushing has come, so
    // the refusals are placed by their count.
    auto refuse_at = [](int refused_call, std::vector<std::uint64_t>& seen) {
        // The count is the length of `seen`, so the vector must be empty before a run and must
        // outlive the returned function. Just the one chosen call answers false; any call after it
        // would answer true and lengthen `seen`, so the size checks below also show that no report
        // follows a refusal.
        return [refused_call, &seen](std::uint64_t done, std::uint64_t) {
            seen.push_back(done);
            return static_cast<int>(seen.size()) != refused_call;
        };
    };

    // At data/level1.pak's header: nothing of it exists yet, bin/game stays.
    std::vector<std::uint64_t> seen;
    EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), destination(), refuse_at(3, seen), nullptr), "cancelled",
                       "Operation cancelled at a safe boundary");
    EXPECT_EQ(seen.size(), 3u);
    // The folder "data" is missing too: at the header of its first file it has not been created
    // yet.
    EXPECT_EQ(testing::folder_names(destination()), std::vector<std::string>{"bin"});
    EXPECT_EQ(testing::read_text(destination() / "bin/game"), snapshot_files[0].content);

    // After data/level1.pak's first piece: the half-written file goes,
    // bin/game stays, and the report never ran ahead of a piece.
    fs::remove_all(destination());
    // Without this the count would go on from 3, and the run would be refused at its first report.
    seen.clear();
    EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), destination(), refuse_at(4, seen), nullptr), "cancelled",
                       "Operation cancelled at a safe boundary");
    ASSERT_EQ(seen.size(), 4u);
    // With bin/game's 20 bytes the accepted range is 19 to 65556. The lower end allows for
    // bin/game not yet being counted as whole while its flush is outstanding; the upper end is
    // bin/game plus one piece of 65536 bytes.
    EXPECT_GE(seen[3], game_length - 1);
    EXPECT_LE(seen[3], game_length + 65536);
    EXPECT_TRUE(fs::exists(destination() / "bin/game"));
    EXPECT_TRUE(fs::is_directory(destination() / "data"));
    EXPECT_TRUE(fs::is_empty(destination() / "data"));
}

TEST_F(Extraction, FullVolumeFailsAtTheStartOfAFile) {
    const SnapshotManifest manifest = place(plain_archive());
    {
        // bin/game reserves its space; data/level1.pak finds the volume full.
        host::FileFault full(host::FileCall::reserve, ENOSPC, 1);
        EXPECT_ZARNU_CODE(extract_snapshot(manifest, archive(), destination(), {}, nullptr), "insufficient_space");
        // Exactly one failed reservation: the extraction stops there and neither retries nor moves
        // on to the next file.
        EXPECT_EQ(full.failures(), 1u);
    }
    EXPECT_EQ(testing::read_text(destination() / "bin/game"), snapshot_files[0].content);
    EXPECT_TRUE(fs::is_empty(destination() / "data"));
}

TEST_F(Extraction, AnEarlierFileFailingIsTheFailureReported) {
    // bin/game arrives with other bytes of its listed length; its check runs
    // beside the files after it, whose own failure comes later in the stream.
    auto other_game = [] {
        auto entries = testing::tar_entries(snapshot_files);
        // The length is kept, so the entry passes the check at its header and fails later, when
        // its hash is compared.
        entries.front().content = std::string(entries.front().content.size(), 'x');
        return entries;
    };
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
    };
    std::vector<TarEntry> duplicate = other_game();
    duplicate.push_back(duplicate[1]);
    std::vector<TarEntry> missing = other_game();
    missing.pop_back();
    // Taken alone, the duplicate would be reported as "archive_inventory" and the missing file as
    // "archive". Expecting "content_mismatch" for both shows that the failure of the earlier file
    // wins even if a later one is noticed first.
    const std::vector<Case> cases{{"a later duplicate", duplicate}, {"a later missing file", missing}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination());
        const SnapshotManifest manifest = place(archive_of(c.entries));
        EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), destination(), {}, nullptr), "content_mismatch",
                           "Extracted file hash differs from manifest");
        // Finished and flushed before its check failed, it stays.
        EXPECT_EQ(testing::read_text(destination() / "bin/game"), c.entries.front().content);
    }
}

// Small files share one flush of their volume; a file of 16 MiB or more is
// flushed on its own.
constexpr std::size_t flushed_alone = std::size_t{16} << 20;

TEST_F(Extraction, AFileThatCannotBeFlushedIsNeitherKeptNorReportedWritten) {
    struct Case {
        const char* name;
        std::vector<SnapshotFile> files;
        host::FileCall failing;
        // Names that remain after the failure. They must be the leading entries of `files`, in the
        // same order, because the sums at the end of the loop use one index for both lists, and in
        // the order in which the folder is listed.
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases{
        {"small files flushed together",
         {{"first", pattern(70000, 1), true}, {"second.dat", pattern(1000, 2), false}, {"third.dat", pattern(5000, 3), false}},
         host::FileCall::flush_volume,
         {}},
        {"a large file flushed on its own",
         {{"first", pattern(70000, 1), true}, {"second.dat", pattern(1000, 2), false}, {"large.pak", pattern(flushed_alone, 3), false}},
         host::FileCall::flush,
         {"first", "second.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination());
        const SnapshotManifest manifest = place(plain_archive(c.files), c.files);
        // Installed at the first report, once the destination exists: from
        // then on every such flush fails.
        std::optional<host::FileFault> failing;
        std::uint64_t most = 0;
        auto progress = [&](std::uint64_t done, std::uint64_t) {
            if (!failing) failing.emplace(c.failing, EIO);
            // The highest value reported, kept for the comparison after the run.
            most = std::max(most, done);
            return true;
        };
        EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), destination(), progress, nullptr), "file_sync",
                           "Cannot synchronize reserved file data");
        // The fault is lifted before the test looks at the folder.
        failing.reset();
        EXPECT_EQ(testing::folder_names(destination()), c.kept);
        // The first file that failed its flush was never reported whole.
        std::uint64_t kept_bytes = 0;
        for (std::size_t k = 0; k < c.kept.size(); ++k) kept_bytes += c.files[k].content.size();
        // In the first case nothing is kept, so no report may reach 70000. In the second, 71000
        // bytes are kept and the large file adds 16777216, so each report must stay below
        // 16848216.
        EXPECT_LT(most, kept_bytes + c.files[c.kept.size()].content.size());
    }
}

// Stream ends of the files in archive order: a file counts as reported
// written at the first report whose done reaches its end.
std::vector<std::uint64_t> stream_ends(const std::vector<SnapshotFile>& files) {
    std::vector<std::uint64_t> ends;
    std::uint64_t end = 0;
    // Adds the length and stores the new sum in one step. For mixed_files the ends are 3000,
    // 153000, 153010, 153010, 223010 and 223020; the empty file shares its end with the file
    // before it.
    for (const SnapshotFile& file : files) ends.push_back(end += file.content.size());
    return ends;
}

// Files of several sizes in several folders: some of one piece, some of
// several, one empty.
const std::vector<SnapshotFile> mixed_files{
    {"bin/game", pattern(3000, 11), true},
    {"data/level1.pak", pattern(150000, 12), false},
    {"data/small.dat", pattern(10, 13), false},
    {"data/empty.dat", "", false},
    {"data/deep/more/notes.txt", pattern(70000, 14), false},
    {"README.txt", "Have fun.\n", false},
};

// Small files in one folder, more than one batch of them.
std::vector<SnapshotFile> more_than_a_batch() {
    std::vector<SnapshotFile> files;
    // Sizes run from 100 to 399 bytes, and the index serves as the seed, so swapped contents would
    // be noticed.
    for (unsigned i = 0; i < 300; ++i) files.push_back({"many/file" + std::to_string(i), pattern(100 + i, i), i == 0});
    return files;
}

TEST_F(Extraction, EachFileIsFlushedBeforeItIsReportedWritten) {
    std::vector<SnapshotFile> with_large = mixed_files;
    // Placed after data/small.dat, with small files on both sides, which brings the expected
    // number of volume flushes from one to two.
    with_large.insert(with_large.begin() + 3, {"data/large.pak", pattern(flushed_alone, 15), false});
    struct Case {
        const char* name;
        std::vector<SnapshotFile> files;
        // Whole-volume flushes: one per batch of small files.
        std::size_t volume_flushes;
    };
    const std::vector<Case> cases{
        {"small files", mixed_files, 1},
        {"a large file between small ones", with_large, 2},
        {"more small files than a batch holds", more_than_a_batch(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination());
        const SnapshotManifest manifest = place(plain_archive(c.files), c.files);
        const std::vector<std::uint64_t> ends = stream_ends(c.files);

        // Ties a report to the recorded calls: `calls_before` is how many had been made when the
        // report came. A call with an index below it happened before the report, one at or above
        // it afterwards.
        struct Report {
            std::uint64_t done;
            std::size_t calls_before;
        };
        std::vector<Report> reports;
        std::vector<host::RecordedCall> calls;
        {
            host::FileCallRecorder recorder;
            // Once set, this stays set, so the reports of the verifying pass are left out although
            // they climb through the same values again.
            bool verifying = false;
            auto progress = [&](std::uint64_t done, std::uint64_t) {
                // The verifying pass starts again from 0.
                verifying = verifying || (!reports.empty() && done < reports.back().done);
                if (!verifying) reports.push_back({done, recorder.calls().size()});
                return true;
            };
            extract_snapshot(manifest, archive(), destination(), progress, nullptr);
            // Copied out here because the recorder ends with this block.
            calls = recorder.calls();
        }
        ASSERT_EQ(reports.back().done, manifest.expanded_length);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const host::RecordedCall& call) { return call.call == host::FileCall::flush_volume; }),
                  static_cast<std::ptrdiff_t>(c.volume_flushes));

        for (std::size_t k = 0; k < c.files.size(); ++k) {
            // An empty file has no write to look for, and its end in the stream is that of the
            // file before it.
            if (c.files[k].content.empty()) continue;
            SCOPED_TRACE(c.files[k].path);
            // A recorded call carries a list of paths, and the comparison is with the whole list,
            // so a call that names a second path as well does not match.
            const std::vector<std::string> file{(destination() / c.files[k].path).string()};
            std::optional<std::size_t> last_write;
            for (std::size_t i = 0; i < calls.size(); ++i) {
                // Failed writes are passed over and later matches replace earlier ones, which
                // leaves the index of the final successful write.
                if (calls[i].call == host::FileCall::write && calls[i].files == file && calls[i].error == 0) last_write = i;
            }
            ASSERT_TRUE(last_write);
            // A large file takes its own flush, a small one its batch's flush of
            // the whole volume. A large file is finished beside the batches, so
            // another batch's volume flush may land between its last write and
            // its own flush: only the flush of its own kind counts.
            const bool alone = c.files[k].content.size() >= flushed_alone;
            // The search begins at the last write, because an earlier flush would not cover the
            // bytes written after it.
            const auto flush = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(*last_write), calls.end(),
                                            [&](const host::RecordedCall& call) {
                                                return call.error == 0 &&
                                                       (alone ? call.call == host::FileCall::flush && call.files == file
                                                              : call.call == host::FileCall::flush_volume);
                                            });
            ASSERT_NE(flush, calls.end());

            // The first report that reaches the end of this file is the moment from which it
            // counts as written.
            const auto reported = std::find_if(reports.begin(), reports.end(),
                                               [&](const Report& report) { return report.done >= ends[k]; });
            ASSERT_NE(reported, reports.end());
            // If that report came after 10 calls, these are numbers 0 to 9, so a flush at 9 is in
            // time and one at 10 is too late.
            EXPECT_LT(static_cast<std::size_t>(flush - calls.begin()), reported->calls_before)
                << "reported written at done " << reported->done;
        }
    }
}

// Ended at any call of the file layer, a run has reported written only files
// that are there whole, and a new run into a fresh folder succeeds. A suite
// of its own, so that ctest can leave the loop out.
class ExtractionCrashes : public Extraction {};

TEST_F(ExtractionCrashes, ACrashAnywhereLeavesEveryReportedFileWhole) {
    const SnapshotManifest manifest = place(plain_archive(mixed_files), mixed_files);
    const std::vector<std::uint64_t> ends = stream_ends(mixed_files);
    // Kept beside the destination, so that the log is not part of the tree being checked.
    const fs::path reports = temp / "reports";

    // Brings back the starting state before a run. The log has to go as well, since it is opened
    // for appending and old reports would mix with new ones.
    auto prepare = [&] {
        fs::remove_all(destination());
        fs::remove(reports);
    };
    auto extract = [&] {
        // Unbuffered, so that what was reported survives the kill.
        posix_files::DescriptorHolder log(::open(reports.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        auto progress = [&](std::uint64_t done, std::uint64_t) {
            const std::string line = std::to_string(done) + "\n";
            // Each report is one write of a whole line. A failed or short write answers false and
            // so cancels the run.
            return ::write(log.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
        };
        extract_snapshot(manifest, archive(), destination(), progress, nullptr);
    };
    auto check = [&](const host::RecordedCall& call) {
        SCOPED_TRACE(host::file_call_name(call.call));
        // Only the writing pass counts: it ends where the verifying pass
        // starts again from 0.
        std::uint64_t reported = 0;
        // If the run ended before the log existed, there is nothing to read, `reported` stays 0
        // and no file is checked.
        std::istringstream lines(fs::exists(reports) ? testing::read_text(reports) : "");
        // Reads values while they do not fall. From 0, 3000, 153000, 0 it keeps 153000 and stops
        // at the second 0. With that value bin/game and data/level1.pak must be whole, while
        // data/small.dat, which ends at 153010, is not looked at.
        for (std::uint64_t done = 0; lines >> done && done >= reported;) reported = done;
        for (std::size_t k = 0; k < mixed_files.size(); ++k) {
            if (ends[k] > reported || mixed_files[k].content.empty()) continue;
            SCOPED_TRACE(mixed_files[k].path);
            EXPECT_EQ(testing::read_text(destination() / mixed_files[k].path), mixed_files[k].content);
        }
    };
    const auto calls = testing::crash_at_every_call(prepare, extract, check);
    // Makes sure that the volume flush was among the calls at which a run was ended; without it
    // the loop would say nothing about files flushed together.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](const host::RecordedCall& call) { return call.call == host::FileCall::flush_volume; }));
    // After the interrupted runs, a run from a clean start must still get through to the end.
    prepare();
    extract();
    EXPECT_EQ(testing::read_text(destination() / "data/deep/more/notes.txt"), mixed_files[4].content);
}

// A folder of the tree, or the destination itself, is swapped for a link to
// another folder while files are being written. Nothing lands behind the
// link and the extraction fails: a link inside the tree is refused at the
// next file's join; below a swapped destination, files go on into the folder
// that was checked, and the final check of the destination refuses it.
TEST_F(Extraction, FoldersStayTheOnesCheckedWhenTheirNamesAreSwapped) {
    const std::vector<SnapshotFile> files{
        {"data/run", pattern(3000, 4), true},
        {"data/b.pak", pattern(4000, 5), false},
    };
    struct Case {
        const char* name;
        fs::path swapped;             // relative to the destination, "" for itself
        fs::path second_file_in_held;  // where data/b.pak ends up, "" for nowhere
    };
    const std::vector<Case> cases{{"a folder inside", "data", ""}, {"the destination", "", "data/b.pak"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        // The destination sits in a folder anyone may write, so a link there
        // is a user's, which no walk follows.
        const fs::path shared = testing::user_link_folder(scratch.path());
        const fs::path dest = shared / "dest";
        const fs::path archive_path = scratch.path() / "snapshot.tar.zst";
        const std::string bytes = plain_archive(files);
        testing::write_bytes(archive_path, bytes);
        const SnapshotManifest manifest = testing::snapshot_manifest(files, bytes);
        // The target of the planted link. It must still be empty afterwards, since anything in it
        // was written through the link.
        const fs::path elsewhere = scratch.path() / "elsewhere";
        fs::create_directory(elsewhere);

        // Joining an empty path would add a trailing separator, so the destination is taken as it
        // is.
        const fs::path swapped = c.swapped.empty() ? dest : dest / c.swapped;
        const fs::path held = scratch.path() / "held";
        int calls = 0;
        // The third report is data/b.pak's header.
        auto progress = [&](std::uint64_t, std::uint64_t) {
            // The reports are data/run's header, its single piece of 3000 bytes, then data/b.pak's
            // header. The test for equality makes the swap happen once.
            if (++calls == 3) {
                // The rename keeps the folder itself and changes its name, so a descriptor already
                // open on it still leads to the folder that was checked, now called "held".
                fs::rename(swapped, held);
                fs::create_directory_symlink(elsewhere, swapped);
            }
            return true;
        };
        EXPECT_ZARNU_CODE(extract_snapshot(manifest, archive_path, dest, progress, nullptr), "unsafe_path");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (c.second_file_in_held.empty()) {
            // In this case "held" is the former data folder, so the file would lie directly in it.
            // In the other case it is the whole former destination, and the path includes "data".
            EXPECT_FALSE(fs::exists(held / "b.pak"));
        } else {
            EXPECT_EQ(testing::read_text(held / c.second_file_in_held), files[1].content);
        }
    }
}

// Extraction into files that already exist. Here the destination is there before the call, and the
// prepared tree passed as the last argument is what makes that acceptable.
class ReservedExtraction : public Extraction {
protected:
    void SetUp() override {
        // The manifest has to be filled first, because the tree is built from it.
        manifest = place(plain_archive());
        tree = std::make_unique<ReservedTree>(manifest, destination());
    }

    SnapshotManifest manifest;
    // Held by pointer because it cannot be built until SetUp has the manifest. Members are
    // destroyed in reverse order and before those of the base class, so the tree goes before the
    // manifest and before the temporary folder.
    std::unique_ptr<ReservedTree> tree;
};

TEST_F(ReservedExtraction, FillsThePreparedFilesInPlace) {
    extract_snapshot(manifest, archive(), destination(), {}, tree.get());
    for (const auto& file : snapshot_files) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(testing::read_text(destination() / file.path), file.content);
        EXPECT_EQ(testing::node_mode(destination() / file.path), file.executable ? 0700u : 0600u);
        const FileReservation& reservation = tree->file(file.path, file.content.size());
        // The same inode as in the reservation shows that the prepared file was filled, not
        // replaced by a new one of the same name.
        EXPECT_EQ(testing::node_status(destination() / file.path).st_ino, reservation.inode);
    }
}

TEST_F(ReservedExtraction, RefusesAnotherRootOrAReplacedFile) {
    // The tree belongs to destination(), so another root is refused, and refused before anything
    // is created there.
    EXPECT_ZARNU_ERROR(extract_snapshot(manifest, archive(), temp / "other", {}, tree.get()), "allocation_changed",
                       "Prepared tree differs from the requested snapshot");
    EXPECT_FALSE(fs::exists(temp / "other"));

    // The replacement is another file at the same path: it is kept, not written.
    // The original is kept elsewhere so that its inode cannot be reused.
    fs::rename(destination() / "data/level1.pak", temp / "original.pak");
    // The replacement has the listed length of 150000 bytes, and the next line gives it mode 0600,
    // so it differs from the reserved file in identity and content but not in size or mode.
    testing::write_bytes(destination() / "data/level1.pak", std::string(150000, 'r'));
    fs::permissions(destination() / "data/level1.pak", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_ZARNU_CODE(extract_snapshot(manifest, archive(), destination(), {}, tree.get()), "allocation_changed");
    EXPECT_TRUE(testing::read_text(destination() / "data/level1.pak") == std::string(150000, 'r'));
}

}  // namespace
}  // namespace zarnu
