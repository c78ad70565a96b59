/*
 * Builds initial packages with the test builder, damages them in one way at a time and checks what
 * the readers answer. A package is a flat folder whose descriptor lists its resources by path,
 * length and SHA-256, and the seal is the digest of that descriptor. A test aimed at a rule behind
 * the seal therefore has to seal the package again after its edit, or it gets the trust error
 * instead. The full reader, read_native_package, verifies the whole folder and reports progress;
 * the partial readers fetch the brand, icon, theme or featured game alone and check less. Most
 * tests are tables whose rows each get a fresh package.
 */
#include "app/installer/native_package.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "package_builder.hpp"
#include "package_fixtures.hpp"
#include "test_support.hpp"
#include "theme_fixtures.hpp"
#include "tuf_repository.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BuiltPackage;
using testing::PackageContents;
using testing::TempDir;

using testing::mib;

// Rewrites one byte of a file in place, keeping its length.
void flip_byte(const fs::path& path, std::uint64_t offset = 0) {
    // Opening for both input and output keeps the present content; output alone would empty the
    // file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    // XOR with a value other than zero changes the byte whatever it was, so the digest is sure to
    // differ. Doing it twice at one offset restores the original.
    const char byte = static_cast<char>(file.get() ^ 0x5a);
    // Reading moved the position past the byte, and a file stream needs a seek between a read and
    // a write.
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(byte);
    // Stream errors stick, so this one check also covers a failed open and an offset past the end
    // of the file.
    if (!file) throw std::runtime_error("cannot rewrite " + path.string());
}

std::string file_bytes(const fs::path& path) { return testing::read_text(path); }

// The contents every test starts from: CA bundle, featured game and a brand
// with an icotool icon and a small theme, so that every resource kind is there.
PackageContents full_contents() {
    // Made once and copied into each result, so a test can change its own contents without
    // touching those of others.
    static const testing::PackageBrand brand = testing::sample_package_brand();
    PackageContents contents;
    contents.ca_bundle = "-----BEGIN CERTIFICATE-----\nMIIBtest\n-----END CERTIFICATE-----\n";
    contents.featured_game = testing::FeaturedGameEntry{"star-rover", "Star Rover"};
    contents.brand = brand;
    return contents;
}

// The files of a full package in the order the read verifies them.
std::vector<std::string> resource_order(const BuiltPackage& package) {
    // Holds for full_contents only, since a plainer package lacks the optional files. Theme files
    // stand in name order after their definition, and the launcher archive is last, which the
    // cancel test relies on.
    return {"root.json",        "bootstrap.json",          "launcher.json",
            "repository-ca.pem", "brand.ico",              "theme.json",
            "theme-body.ttf",   "theme-notice.txt",        package.bootstrap_archive,
            package.launcher_archive};
}

// Declares `total` expanded bytes in a release descriptor by growing its last
// file's declared length; the archive itself stays small.
std::function<void(json&)> declare_expanded(std::uint64_t total) {
    // Raises the last file's length and expanded_length by the same difference, so the two stay
    // consistent and only the size is unusual. With 1000 bytes expanded, a last file of 300 and a
    // total of 5000, the last file becomes 300 + 4000 = 4300.
    return [total](json& document) {
        const std::uint64_t expanded = document.at("expanded_length");
        json& last = document.at("files").back();
        last["length"] = last.at("length").get<std::uint64_t>() + (total - expanded);
        document["expanded_length"] = total;
    };
}

// Changes the descriptor and seals the result.
void reseal(BuiltPackage& package, const std::function<void(json&)>& edit) {
    // The edit works on the descriptor in memory, which is then written out whole. Storing the new
    // seal in the package lets a later read get past the trust check and reach the rule that was
    // broken.
    edit(package.descriptor);
    package.seal = testing::write_package_descriptor(package.folder, package.descriptor);
}

// The framework makes a new fixture for each test, so temp starts empty each time. build always
// uses the folder "package" in it, so a test that needs several packages gives the others a folder
// of their own.
class NativePackageTest : public ::testing::Test {
protected:
    BuiltPackage build(const PackageContents& contents) { return testing::build_native_package(temp / "package", contents); }

    TempDir temp;
};

TEST_F(NativePackageTest, BuiltPackageReadsBackWholeWithProgressPerResource) {
    const BuiltPackage built = build(full_contents());
    std::vector<std::uint64_t> totals;
    std::uint64_t last_done = 0;
    // The folder is passed with a trailing "/./" and is expected back in its plain form, so the
    // reader has to normalise it before building the archive paths from it.
    const NativePackage package = read_native_package(built.folder / "." / "", built.seal, [&](auto done, auto total) {
        // A report with done at 0 marks the start of a resource, and its total is that resource's
        // length. Collecting these gives one entry per resource, in the order of the read.
        if (done == 0) totals.push_back(total);
        EXPECT_LE(done, total);
        last_done = done;
        return true;
    });

    EXPECT_EQ(package.folder, built.folder);
    EXPECT_EQ(package.descriptor_sha256, built.seal);
    EXPECT_EQ(package.origin, "https://updates.zarnu.test");
    EXPECT_EQ(package.root, file_bytes(built.folder / "root.json"));
    EXPECT_EQ(package.ca_bundle, file_bytes(built.folder / "repository-ca.pem"));
    EXPECT_EQ(package.bootstrap_manifest, file_bytes(built.folder / "bootstrap.json"));
    EXPECT_EQ(package.launcher_manifest, file_bytes(built.folder / "launcher.json"));
    EXPECT_EQ(package.icon, file_bytes(built.folder / "brand.ico"));
    EXPECT_EQ(package.bootstrap.build_id, "bootstrap-1");
    EXPECT_EQ(package.bootstrap.executable, "bin/zarnu-bootstrap");
    EXPECT_EQ(package.launcher.build_id, "launcher-1");
    EXPECT_EQ(package.launcher.gui_executable, "bin/zarnu-gui");
    EXPECT_EQ(package.bootstrap_archive(), built.folder / built.bootstrap_archive);
    EXPECT_EQ(package.launcher_archive(), built.folder / built.launcher_archive);
    EXPECT_EQ(package.featured_game, (FeaturedGame{"star-rover", "Star Rover"}));
    ASSERT_TRUE(package.brand);
    EXPECT_EQ(*package.brand, (Brand{"Acme Arcade", "acme-arcade", "Acme Games", true}));
    ASSERT_TRUE(package.theme);
    EXPECT_EQ(package.theme->definition, file_bytes(built.folder / "theme.json"));
    // The indexing below needs both entries, hence ASSERT. Files are stored as theme-NAME but
    // handed back under NAME, the name the theme definition uses.
    ASSERT_EQ(package.theme->files.size(), 2u);
    EXPECT_EQ(package.theme->files[0].first, "body.ttf");
    EXPECT_EQ(package.theme->files[0].second, file_bytes(built.folder / "theme-body.ttf"));
    EXPECT_EQ(package.theme->files[1].first, "notice.txt");
    EXPECT_EQ(package.theme->files[1].second, file_bytes(built.folder / "theme-notice.txt"));

    // Lengths come from the disk in the expected order, so the comparison pins the number of
    // resources, their order and their totals at once.
    std::vector<std::uint64_t> expected;
    for (const auto& name : resource_order(built)) expected.push_back(fs::file_size(built.folder / name));
    EXPECT_EQ(totals, expected);
    // The final report has to reach the full length of the launcher archive, not stop at the last
    // whole block before it.
    EXPECT_EQ(last_done, expected.back());
}

TEST_F(NativePackageTest, PlainPackageHasNoOptionalParts) {
    const BuiltPackage built = build(PackageContents{});
    // An empty progress function is allowed and simply means that nobody listens.
    const NativePackage package = read_native_package(built.folder, built.seal, {});
    EXPECT_TRUE(package.ca_bundle.empty());
    EXPECT_TRUE(package.icon.empty());
    EXPECT_FALSE(package.brand);
    EXPECT_FALSE(package.theme);
    EXPECT_FALSE(package.featured_game);
    // Absence is an ordinary answer for the partial readers: an empty optional, or an empty string
    // for the icon, and no exception.
    EXPECT_FALSE(package_brand(built.folder, built.seal));
    EXPECT_FALSE(package_theme(built.folder, built.seal));
    EXPECT_EQ(package_brand_icon(built.folder, built.seal), "");
    EXPECT_FALSE(package_featured_game(built.folder, built.seal));
}

TEST_F(NativePackageTest, PartialReadersAnswerWithoutArchivesOrRightPlatform) {
    BuiltPackage built = build(full_contents());
    fs::remove(built.folder / built.bootstrap_archive);
    fs::remove(built.folder / built.launcher_archive);
    // Resealed, so the trust check passes and the platform is what the full reader stumbles on.
    // Its code is launcher_incompatible although both archives are gone too, so the platform is
    // checked before missing files are.
    reseal(built, [](json& descriptor) { descriptor["platform"] = "linux-x86_64"; });
    EXPECT_ZARNU_CODE(read_native_package(built.folder, built.seal, {}), "launcher_incompatible");

    // An installer can show its brand from such a package, because these readers look neither at
    // the platform nor at the archives.
    const auto brand = package_brand(built.folder, built.seal);
    ASSERT_TRUE(brand);
    EXPECT_EQ(brand->name, "Acme Arcade");
    EXPECT_TRUE(brand->icon);
    EXPECT_EQ(package_brand_icon(built.folder, built.seal), file_bytes(built.folder / "brand.ico"));
    EXPECT_EQ(package_featured_game(built.folder, built.seal), (FeaturedGame{"star-rover", "Star Rover"}));
    const auto theme = package_theme(built.folder, built.seal);
    ASSERT_TRUE(theme);
    // The loaded theme points at the font inside the package folder and holds no copy, so the
    // folder has to outlive its use.
    EXPECT_EQ(theme->fonts.regular, built.folder / "theme-body.ttf");
    EXPECT_EQ(theme->background, (Rgb{0x10, 0x14, 0x18}));
}

// Roots from the independent signer: its own canonical text, key ids and
// signatures, with Ed25519 and ECDSA keys.
TEST_F(NativePackageTest, TufRootSelfCheckAgainstIndependentSigner) {
    // The edit runs on the repository before its root is published, so the signatures cover the
    // edited text.
    struct Case {
        std::string name;
        std::function<void(testing::TufRepository&)> edit;
        std::string code;  // empty: the package reads
    };
    auto& signer = testing::TufSigner::shared();
    signer.make_keys({{"package-ed", "ed25519"}, {"package-ec", "ecdsa-p256"}});
    // The root role over both keys; the repository's helper knows only Ed25519.
    auto both_keys = [&signer](testing::TufRepository& repository) {
        json keyids = json::array();
        for (const char* name : {"package-ed", "package-ec"}) {
            // The comparison goes through std::string because two char pointers would be compared
            // by address.
            const auto& key = signer.key(name, name == std::string("package-ec") ? "ecdsa-p256" : "ed25519");
            repository.root["keys"][key.keyid] = key.record;
            keyids.push_back(key.keyid);
        }
        // With two key ids and a threshold of 2, both keys have to sign; one Ed25519 and one ECDSA
        // signature count equally.
        repository.root["roles"]["root"] = {{"keyids", keyids}, {"threshold", 2}};
        repository.signers["root"] = json::array({"package-ed", "package-ec"});
    };
    const std::vector<Case> cases = {
        {"one ed25519 key", [](auto&) {}, ""},
        {"ed25519 and ecdsa, threshold 2", both_keys, ""},
        {"below threshold",
         [&](auto& repository) {
             both_keys(repository);
             // One good signature against a threshold of 2: the ECDSA key alone falls short.
             repository.signers["root"] = json::array({"package-ec"});
         },
         "signature_threshold"},
        {"key outside the root role",
         [](auto& repository) { repository.signers["root"] = json::array({repository.key_name("targets")}); },
         "signature_threshold"},
        {"expired", [](auto& repository) { repository.root["expires"] = "2001-02-03T04:05:06Z"; },
         "expired_metadata"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir folder;
        testing::TufRepository repository(folder / "repository", "package");
        test.edit(repository);
        PackageContents contents;
        // Signing comes after the edit, so the expired row carries a good signature and fails on
        // its date alone, and the targets row carries a signature whose key does not count for the
        // root role.
        contents.root_text = repository.publish_root();
        const BuiltPackage built = testing::build_native_package(folder / "package", contents);
        if (test.code.empty())
            EXPECT_NO_THROW(read_native_package(built.folder, built.seal, {}));
        else
            EXPECT_ZARNU_CODE(read_native_package(built.folder, built.seal, {}), test.code);
    }
}

TEST_F(NativePackageTest, BuilderRootSigningRows) {
    struct Case {
        std::string name;
        testing::TufRootOptions options;
        std::string code;
    };
    // The numbers follow the row names. "two of three" has 3 keys, a threshold of 2 and 2
    // signatures, so it passes; "one of two" has 1 signature where 2 are needed. "outsider" is
    // signed by a key that is not in the role, which adds nothing to the count. The expired row
    // has a fraction of a second in its date and must still be read as a date, not refused as
    // malformed.
    const std::vector<Case> cases = {
        {"two of three", {3, 2, 2, false, "2100-01-01T00:00:00Z"}, ""},
        {"one of two", {2, 2, 1, false, "2100-01-01T00:00:00Z"}, "signature_threshold"},
        {"outsider", {1, 1, 0, true, "2100-01-01T00:00:00Z"}, "signature_threshold"},
        {"expired", {1, 1, std::nullopt, false, "2020-01-01T00:00:00.5Z"}, "expired_metadata"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir folder;
        PackageContents contents;
        contents.root = test.options;
        const BuiltPackage built = testing::build_native_package(folder / "package", contents);
        if (test.code.empty())
            EXPECT_NO_THROW(read_native_package(built.folder, built.seal, {}));
        else
            EXPECT_ZARNU_CODE(read_native_package(built.folder, built.seal, {}), test.code);
    }
}

// One row of damage and the error it must cause. An empty message means that only the code is
// compared, for errors whose text is not fixed here.
struct Mutation {
    std::string name;
    std::function<void(BuiltPackage&)> apply;
    std::string code;
    std::string message;
};

// Runs tables of damaged packages through the full reader, one read per row.
class HostilePackageTest : public NativePackageTest {
protected:
    // Each row starts from a fresh valid package in a folder of its own.
    void run(const std::vector<Mutation>& rows, const PackageContents& contents = full_contents()) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            TempDir folder;
            BuiltPackage package = testing::build_native_package(folder / "package", contents);
            // The row gets the package by reference and may change its folder and seal as well as
            // its files; the read below uses whatever it left.
            row.apply(package);
            if (row.message.empty())
                EXPECT_ZARNU_CODE(read_native_package(package.folder, package.seal, {}), row.code);
            else
                EXPECT_ZARNU_ERROR(read_native_package(package.folder, package.seal, {}), row.code, row.message);
        }
    }
};

TEST_F(HostilePackageTest, SealAndFolder) {
    const std::string no_seal = "This installer has no package seal; build it with ZARNU_INITIAL_PACKAGE_SHA256";
    // Combined with a malformed seal, a folder that does not exist shows the order of the checks:
    // the seal's form is judged first, so the error is about the seal and not the folder.
    auto missing_folder = [](BuiltPackage& package) { package.folder = package.folder / "missing"; };
    run({
        {"upper-case seal",
         [&](BuiltPackage& package) {
             // Upper case would name the same digest, but a seal has to be 64 lower-case
             // hexadecimal characters, so it counts as no seal at all. The next two rows miss that
             // length by one on either side.
             missing_folder(package);
             for (auto& c : package.seal) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "native_install_trust", no_seal},
        {"63 characters",
         [&](BuiltPackage& package) {
             missing_folder(package);
             package.seal.pop_back();
         },
         "native_install_trust", no_seal},
        {"65 characters",
         [&](BuiltPackage& package) {
             missing_folder(package);
             package.seal += "0";
         },
         "native_install_trust", no_seal},
        {"descriptor byte changed",
         [](BuiltPackage& package) { flip_byte(package.folder / "initial-package.json", 20); },
         "native_install_trust", "This package is not the one this installer was built for"},
        {"folder through a symbolic link",
         [](BuiltPackage& package) {
             // The link stands beside the package, not in it, so the package's content stays valid
             // and only the way to it is wrong.
             fs::create_directory_symlink(package.folder, package.folder.parent_path() / "linked");
             package.folder = package.folder.parent_path() / "linked";
         },
         "invalid_native_package", "Choose an initial package directory"},
        {"link given with a trailing separator",
         [](BuiltPackage& package) {
             fs::create_directory_symlink(package.folder, package.folder.parent_path() / "linked");
             package.folder = package.folder.parent_path() / "linked" / "";
         },
         "invalid_native_package", "Choose an initial package directory"},
        {"missing folder", [&](BuiltPackage& package) { missing_folder(package); }, "invalid_native_package",
         "Choose an initial package directory"},
    });
}

TEST_F(HostilePackageTest, ChangedResources) {
    std::vector<Mutation> rows;
    // Built only to learn the file names; the rows run later on packages of their own, built from
    // the same contents and so with the same names.
    const BuiltPackage names = build(full_contents());
    for (const auto& name : resource_order(names)) {
        rows.push_back({"other bytes in " + name,
                        [name](BuiltPackage& package) {
                            // A byte in the middle changes and the length does not, so the digest
                            // alone can tell. For the JSON files the expected code is
                            // content_mismatch and no parse error, so their bytes are verified
                            // before their meaning counts.
                            flip_byte(package.folder / name, fs::file_size(package.folder / name) / 2);
                        },
                        "content_mismatch", "Initial package resource changed: " + name});
    }
    for (const auto& name : {names.bootstrap_archive, names.launcher_archive}) {
        // The lambda copies the name because the rows run after this loop has ended. One byte less
        // or more is reported as a wrong length, without hashing having to find it, and this
        // message names no file.
        rows.push_back({name + " one byte shorter",
                        [name](BuiltPackage& package) {
                            fs::resize_file(package.folder / name, fs::file_size(package.folder / name) - 1);
                        },
                        "content_mismatch", "Initial package resource has the wrong length"});
        rows.push_back({name + " one byte longer",
                        [name](BuiltPackage& package) {
                            std::ofstream(package.folder / name, std::ios::app | std::ios::binary) << 'x';
                        },
                        "content_mismatch", "Initial package resource has the wrong length"});
    }
    // A missing archive has its own error, apart from the changed and the unexpected ones.
    rows.push_back({"launcher archive missing",
                    [](BuiltPackage& package) { fs::remove(package.folder / package.launcher_archive); },
                    "invalid_native_package", "Initial package is missing a resource"});
    run(rows);
}

TEST_F(HostilePackageTest, UnexpectedEntries) {
    // The listing admits only declared names that are regular files. Hidden files get no
    // exception, so even a .DS_Store left by the Finder stops the read.
    const std::string unexpected = "Initial package contains an unexpected entry: ";
    run({
        {"hidden file", [](BuiltPackage& package) { testing::write_text(package.folder / ".DS_Store", "x"); },
         "invalid_native_package", unexpected + ".DS_Store"},
        {"subfolder", [](BuiltPackage& package) { fs::create_directory(package.folder / "extra"); },
         "invalid_native_package", unexpected + "extra"},
        {"archive as a link to an identical file",
         [](BuiltPackage& package) {
             const fs::path archive = package.folder / package.bootstrap_archive;
             // The copy goes to the parent folder; inside the package it would be an unexpected
             // entry itself and hide what the row tests. The bytes are identical, so the link is
             // the only difference, and the declared name does not save it.
             const fs::path copy = package.folder.parent_path() / "copy.tar.zst";
             fs::copy_file(archive, copy);
             fs::remove(archive);
             fs::create_symlink(copy, archive);
         },
         "invalid_native_package", unexpected + "bootstrap-bootstrap-1.tar.zst"},
        {"archive replaced by a FIFO",
         [](BuiltPackage& package) {
             const fs::path archive = package.folder / package.launcher_archive;
             fs::remove(archive);
             // The kind of the entry is what gets it refused. Opening a FIFO to read would
             // normally wait for a writer and hang the test.
             ASSERT_EQ(mkfifo(archive.c_str(), 0600), 0);
         },
         "invalid_native_package", unexpected + "launcher-launcher-1.tar.zst"},
    });
}

// Release descriptors may name their archive with folders or any leading
// character; a package may not.
TEST_F(HostilePackageTest, ResourceNames) {
    const std::string flat = "Initial package resources need distinct flat names";
    // Changes the archive name inside a release descriptor. That file has a digest in the package
    // descriptor, which is sealed in turn, so the helper has to carry the change through both;
    // otherwise the rows would end in content_mismatch before any name is judged. The name
    // initial-package.json is refused like a malformed one because the package descriptor already
    // stands there.
    auto archive_target = [](const std::string& member, const std::string& file, const std::string& target) {
        return [=](BuiltPackage& package) {
            json document = json::parse(file_bytes(package.folder / file));
            document["archive"]["target"] = target;
            testing::replace_release_descriptor(package, member, file, document);
        };
    };
    run({
        {"archive target with a folder", archive_target("launcher_manifest", "launcher.json", "launcher/l.tar.zst"),
         "invalid_native_package", flat},
        {"archive target with a leading dot", archive_target("bootstrap_manifest", "bootstrap.json", ".b.tar.zst"),
         "invalid_native_package", flat},
        {"archive target is the descriptor",
         archive_target("launcher_manifest", "launcher.json", "initial-package.json"), "invalid_native_package", flat},
        {"two resources name one file",
         [](BuiltPackage& package) {
             // The whole record is copied, so path, length and digest all fit root.json and
             // sharing the file is the only rule broken.
             reseal(package, [](json& descriptor) { descriptor["ca_bundle"] = descriptor["root"]; });
         },
         "invalid_native_package", "Initial package resources overlap"},
        {"two archives name one file",
         [](BuiltPackage& package) {
             const json launcher = json::parse(file_bytes(package.folder / "launcher.json"));
             json bootstrap = json::parse(file_bytes(package.folder / "bootstrap.json"));
             // Taking over the launcher's complete archive record keeps target, length and digest
             // in agreement with a file that exists, so the overlap is what remains to refuse.
             bootstrap["archive"] = launcher["archive"];
             testing::replace_release_descriptor(package, "bootstrap_manifest", "bootstrap.json", bootstrap);
         },
         "invalid_native_package", "Initial package resources overlap"},
    });
}

TEST_F(NativePackageTest, OriginRules) {
    struct Case {
        std::string origin;
        std::string code;  // empty: accepted
    };
    // The codes separate three kinds of fault. A path, even a lone slash, is invalid_origin; a
    // scheme other than the exact lower-case https is https_required; user information or a query
    // is invalid_url. A port and a numeric host are fine.
    const std::vector<Case> cases = {
        {"https://updates.zarnu.test:8443", ""},
        {"https://127.0.0.1", ""},
        {"https://updates.zarnu.test/", "invalid_origin"},
        {"https://updates.zarnu.test/tuf", "invalid_origin"},
        {"HTTPS://updates.zarnu.test", "https_required"},
        {"http://updates.zarnu.test", "https_required"},
        {"https://user@updates.zarnu.test", "invalid_url"},
        {"https://updates.zarnu.test?x=1", "invalid_url"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.origin);
        TempDir folder;
        PackageContents contents;
        contents.origin = test.origin;
        const BuiltPackage built = testing::build_native_package(folder / "package", contents);
        if (test.code.empty()) {
            // An accepted origin comes back exactly as written, port included.
            EXPECT_EQ(read_native_package(built.folder, built.seal, {}).origin, test.origin);
        } else {
            EXPECT_ZARNU_CODE(read_native_package(built.folder, built.seal, {}), test.code);
        }
    }
}

TEST_F(NativePackageTest, PayloadBoundOnDeclaredLengths) {
    PackageContents fits;
    // Two times 512 MiB makes 1024 MiB and is accepted, while two times 600 MiB makes 1200 MiB and
    // is not. The archives themselves stay small, so the refusal can rest only on the declared
    // lengths, before anything is unpacked.
    fits.edit_bootstrap_descriptor = declare_expanded(512 * mib);
    fits.edit_launcher_descriptor = declare_expanded(512 * mib);
    const BuiltPackage built = testing::build_native_package(temp / "fits", fits);
    EXPECT_EQ(read_native_package(built.folder, built.seal, {}).launcher.expanded_length, 512 * mib);

    PackageContents too_large;
    too_large.edit_bootstrap_descriptor = declare_expanded(600 * mib);
    too_large.edit_launcher_descriptor = declare_expanded(600 * mib);
    // A folder of its own, because the first package still stands in the same temp.
    const BuiltPackage large = testing::build_native_package(temp / "large", too_large);
    EXPECT_ZARNU_ERROR(read_native_package(large.folder, large.seal, {}), "size_limit",
                       "Initial package payload is too large");
}

TEST_F(NativePackageTest, BrandIconMustBeAnIcoFile) {
    struct Case {
        std::string name;
        std::string icon;
        bool accepted;
    };
    const std::string ico = testing::icotool_icon();
    // An .ico file starts with a 6-byte header and 16 bytes for each image, so 22 bytes are the
    // least for one image and 21 are one short. A cursor has the same layout but a different type
    // number in its header, so the type has to be checked too.
    const std::vector<Case> cases = {
        {"icotool icon", ico, true},
        {"icotool cursor", testing::icotool_icon(true), false},
        {"21 bytes of an icon", ico.substr(0, 21), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir folder;
        PackageContents contents;
        // A default brand has just the icon replaced, and the package is then built and sealed as
        // usual, so the content of the icon is the only thing left to object to.
        contents.brand = testing::PackageBrand{};
        contents.brand->icon = test.icon;
        const BuiltPackage built = testing::build_native_package(folder / "package", contents);
        if (test.accepted) {
            EXPECT_EQ(read_native_package(built.folder, built.seal, {}).icon, test.icon);
        } else {
            EXPECT_ZARNU_ERROR(read_native_package(built.folder, built.seal, {}), "invalid_native_package",
                               "The brand icon is not an .ico file");
        }
        // The partial reader checks only length and digest.
        EXPECT_EQ(package_brand_icon(built.folder, built.seal), test.icon);
    }
}

// A font padded to 4 MiB: fonts are only checked by their first bytes.
std::string large_font(char fill) {
    // The length is given because the bytes include zeros, and the first would end a plain C
    // string at once.
    std::string bytes("\x00\x01\x00\x00", 4);
    // The size counts the four leading bytes: 4 + 4194300 fill bytes make 4194304, exactly 4 MiB.
    // The total in the tests below depends on this.
    bytes.resize(4 * mib, fill);
    return bytes;
}

// Three fonts and one image of 4 MiB each make exactly 16 MiB, the most a theme's files may have
// together. The fill letter is taken from the file name, so no two files have the same bytes or
// digest.
testing::PackageTheme four_large_fonts() {
    testing::PackageTheme theme;
    theme.definition = testing::minimal_theme_definition();
    theme.definition["fonts"] = {{"regular", "b.ttf"}, {"bold", "c.ttf"}, {"title", "d.ttf"}};
    theme.definition["images"] = {{"art", {{"file", "e.bmp"}}}};
    for (const char* name : {"b.ttf", "c.ttf", "d.ttf"}) theme.files[name] = large_font(name[0]);
    // Plain letters and no real bitmap: a package with this file still reads, so the read does not
    // check that the image can be decoded.
    theme.files["e.bmp"] = std::string(4 * mib, 'e');
    return theme;
}

TEST_F(NativePackageTest, ThemeFilesWithinSixteenMiBTogether) {
    PackageContents contents;
    contents.brand = testing::PackageBrand{};
    contents.brand->theme = four_large_fonts();
    const BuiltPackage built = build(contents);
    const NativePackage package = read_native_package(built.folder, built.seal, {});
    ASSERT_TRUE(package.theme);
    // Exactly 16777216 bytes pass, so the bound itself is still allowed. Files come back in name
    // order, which puts e.bmp at index 3.
    ASSERT_EQ(package.theme->files.size(), 4u);
    EXPECT_EQ(package.theme->files[3].second, std::string(4 * mib, 'e'));
}

// A one-byte notice "a.txt" sorts first, so "e.bmp" is the file that takes
// the declared total past 16 MiB: everything before it has been read and
// verified, and it is never read.
TEST_F(HostilePackageTest, ThemeTotalAndDefinition) {
    PackageContents contents;
    contents.brand = testing::PackageBrand{};
    contents.brand->theme = four_large_fonts();
    // The definition has to name the file as well; otherwise the package would fail because files
    // and definition differ, not because of the total.
    contents.brand->theme->definition["notices"] = {"a.txt"};
    // After a.txt and the three fonts the sum is 1 + 3 * 4194304 = 12582913 bytes. Adding e.bmp
    // gives 16777217, one byte past the bound.
    contents.brand->theme->files["a.txt"] = "n";
    const std::string total = "Brand theme files exceed 16 MiB together";
    run(
        {
            {"fifth file crosses the total", [](BuiltPackage&) {}, "size_limit", total},
            {"crossing file is not read",
             [](BuiltPackage& package) { fs::remove(package.folder / "theme-e.bmp"); }, "size_limit", total},
            {"earlier files were read",
             [](BuiltPackage& package) { flip_byte(package.folder / "theme-c.ttf", 100); },
             "content_mismatch", "Initial package resource changed: theme-c.ttf"},
        },
        contents);

    PackageContents small;
    small.brand = testing::PackageBrand{};
    small.brand->theme = testing::small_package_theme();
    const std::string differ = "Brand theme files differ from its definition";
    run(
        {
            {"file missing from the declaration",
             [](BuiltPackage& package) {
                 reseal(package, [](json& descriptor) {
                     descriptor["brand"]["theme"]["files"].erase("notice.txt");
                 });
                 // The stored file goes as well, so that no undeclared file stays in the folder
                 // and the missing declaration is the only fault.
                 fs::remove(package.folder / "theme-notice.txt");
             },
             "invalid_native_package", differ},
            {"file the definition does not name",
             [](BuiltPackage& package) {
                 testing::write_text(package.folder / "theme-extra.txt", "extra");
                 // The extra file exists and is declared with a proper record, so the folder and
                 // the digests agree and the definition alone disagrees.
                 reseal(package, [&](json& descriptor) {
                     descriptor["brand"]["theme"]["files"]["extra.txt"] =
                         testing::package_resource(package.folder, "theme-extra.txt");
                 });
             },
             "invalid_native_package", differ},
        },
        small);
}

// The descriptor itself, one rule broken at a time and sealed again.
TEST_F(HostilePackageTest, DescriptorFields) {
    // Shared by the descriptor itself and by the small records in it, such as resources and the
    // featured game; brands have a message of their own.
    const std::string fields = "Initial package record has unknown or missing fields";
    const std::string brand_fields = "Brand has unknown or missing fields";
    // Wraps a change so that the result is sealed again. Without that the rows would stop at the
    // trust check.
    auto edit = [](std::function<void(json&)> change) {
        return [change](BuiltPackage& package) { reseal(package, change); };
    };
    // Wrong types are not converted: schema "1" is as unsupported as 2. Length 0 is a valid number
    // and fails the size limit, whereas -1 already fails as a number. Limits are tried one step
    // past the edge: 1048577 is 1 MiB plus one byte, and 81 bytes is one more than a name may
    // have. An optional part is left out by omitting its member, so null is an error for the
    // featured game and for the brand.
    run({
        {"ninth member", edit([](json& d) { d["extra"] = 1; }), "invalid_native_package", fields},
        {"missing member", edit([](json& d) { d.erase("origin"); }), "invalid_native_package", fields},
        {"schema 2", edit([](json& d) { d["schema_version"] = 2; }), "unsupported_schema",
         "Unsupported initial package schema"},
        {"schema as text", edit([](json& d) { d["schema_version"] = "1"; }), "unsupported_schema",
         "Unsupported initial package schema"},
        {"other kind", edit([](json& d) { d["kind"] = "zarnu-theme"; }), "unsupported_schema",
         "Unsupported initial package schema"},
        {"platform as number", edit([](json& d) { d["platform"] = 7; }), "launcher_incompatible",
         "This package is for another platform"},
        {"origin as number", edit([](json& d) { d["origin"] = 7; }), "invalid_native_package",
         "Initial package metadata is malformed"},
        {"resource length 0", edit([](json& d) { d["root"]["length"] = 0; }), "size_limit",
         "Initial package resource exceeds its size limit"},
        {"resource length -1", edit([](json& d) { d["root"]["length"] = -1; }), "invalid_native_package",
         "Resource length must be an unsigned integer"},
        {"upper-case digest",
         edit([](json& d) {
             // The digest still has the same value, but only the lower-case spelling is accepted,
             // so that one resource has one form.
             std::string digest = d["root"]["sha256"];
             for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             d["root"]["sha256"] = digest;
         }),
         "invalid_native_package", "Resource hash must be a lowercase SHA-256 digest"},
        {"resource with a fourth member", edit([](json& d) { d["root"]["mode"] = 420; }), "invalid_native_package",
         fields},
        {"resource path as number", edit([](json& d) { d["root"]["path"] = 1; }), "invalid_native_package",
         "Initial package metadata is malformed"},
        {"ca bundle over 1 MiB", edit([](json& d) { d["ca_bundle"]["length"] = 1048577; }), "size_limit",
         "Initial package resource exceeds its size limit"},
        {"root file missing",
         [](BuiltPackage& package) { fs::remove(package.folder / "root.json"); }, "file_read", ""},
        // Read before the listing: the bounded read must refuse it without waiting for a writer.
        {"root as a FIFO",
         [](BuiltPackage& package) {
             // mkfifo fails on a name that exists, so the ordinary file has to go first.
             fs::remove(package.folder / "root.json");
             ASSERT_EQ(mkfifo((package.folder / "root.json").c_str(), 0600), 0);
         },
         "unsafe_path", ""},
        {"featured game null", edit([](json& d) { d["featured_game"] = nullptr; }), "invalid_native_package",
         fields},
        {"featured game third member", edit([](json& d) { d["featured_game"]["rank"] = 1; }),
         "invalid_native_package", fields},
        {"featured game id as number", edit([](json& d) { d["featured_game"]["id"] = 5; }),
         "invalid_native_package", "Featured game must name an id and a display name"},
        {"featured game name of 81 bytes", edit([](json& d) { d["featured_game"]["name"] = std::string(81, 'n'); }),
         "invalid_native_package", "Featured game name must be 1 to 80 bytes"},
        {"featured game id upper case", edit([](json& d) { d["featured_game"]["id"] = "Star-Rover"; }),
         "invalid_identity", "Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"brand null", edit([](json& d) { d["brand"] = nullptr; }), "invalid_native_package", brand_fields},
        {"brand without icon", edit([](json& d) { d["brand"].erase("icon"); }), "invalid_native_package",
         brand_fields},
        {"brand icon true", edit([](json& d) { d["brand"]["icon"] = true; }), "invalid_native_package", fields},
        {"brand extra member", edit([](json& d) { d["brand"]["motto"] = "x"; }), "invalid_native_package",
         brand_fields},
        {"theme files as array", edit([](json& d) { d["brand"]["theme"]["files"] = json::array(); }),
         "invalid_native_package", "Brand theme files must be an object"},
        {"theme definition in other case",
         edit([](json& d) { d["brand"]["theme"]["definition"]["path"] = "Theme.json"; }), "invalid_native_package",
         "Brand theme definition must be theme.json"},
        {"theme file stored under its bare name",
         edit([](json& d) { d["brand"]["theme"]["files"]["notice.txt"]["path"] = "notice.txt"; }),
         "invalid_native_package", "Brand theme files are stored as theme-NAME"},
    });
}

TEST_F(NativePackageTest, ReleaseDescriptorPlatformAndContract) {
    PackageContents linux_images;
    linux_images.platform = "linux-x86_64";
    // Images declared for Linux carry no macOS application bundle, so its files are taken out of
    // the snapshot before the build.
    std::erase_if(linux_images.bootstrap,
                  [](const testing::SnapshotFile& file) { return file.path.starts_with("bin/ZarnuShortcut.app/"); });
    BuiltPackage built = testing::build_native_package(temp / "linux", linux_images);
    // The outer descriptor now names the platform the reader wants, while the release descriptors
    // inside still say Linux. The first platform check passes and the second refuses, which shows
    // in the message: "Package images", not "This package".
    reseal(built, [](json& descriptor) { descriptor["platform"] = "macos-aarch64"; });
    EXPECT_ZARNU_ERROR(read_native_package(built.folder, built.seal, {}), "launcher_incompatible",
                       "Package images are for another platform");

    PackageContents helper;
    // The package is built and sealed in order, so lengths and digests agree. It is refused
    // because the bootstrap may not bring along an executable that its descriptor does not
    // declare.
    helper.bootstrap.push_back({"bin/extra-helper", "#!/bin/sh\n", true});
    const BuiltPackage undeclared = testing::build_native_package(temp / "helper", helper);
    EXPECT_ZARNU_ERROR(read_native_package(undeclared.folder, undeclared.seal, {}), "invalid_native_package",
                       "Initial bootstrap snapshot contains an undeclared executable helper");
}

// The folder is not locked: what changes after its first read must still be
// caught by the final digest of every file.
TEST_F(NativePackageTest, ChangesDuringTheReadAreCaught) {
    struct Case {
        std::string name;
        std::string changed;  // rewritten while the root is hashed
    };
    const BuiltPackage names = build(full_contents());
    for (const auto& test : std::vector<Case>{{"launcher descriptor", "launcher.json"},
                                              {"bootstrap archive", names.bootstrap_archive}}) {
        SCOPED_TRACE(test.name);
        TempDir folder;
        const BuiltPackage built = testing::build_native_package(folder / "package", full_contents());
        // Counts the resources started so far, again by the reports with done at 0.
        std::size_t files = 0;
        bool rewritten = false;
        auto progress = [&](std::uint64_t done, std::uint64_t) {
            if (done == 0) ++files;
            // The first resource is root.json, and both files changed here come later in the
            // order, so their final digest is still ahead. The flag limits this to one change,
            // because a second flip at the same offset would put the old byte back and the read
            // would succeed.
            if (files == 1 && !rewritten) {
                flip_byte(built.folder / test.changed, 3);
                rewritten = true;
            }
            return true;
        };
        EXPECT_ZARNU_ERROR(read_native_package(built.folder, built.seal, progress), "content_mismatch",
                           "Initial package resource changed: " + test.changed);
        EXPECT_TRUE(rewritten);
    }
}

TEST_F(NativePackageTest, CancelDuringLauncherArchiveDigest) {
    const BuiltPackage built = build(full_contents());
    // Ten resources in a full package, the launcher archive being the tenth.
    const std::size_t last = resource_order(built).size();
    std::size_t files = 0;
    auto progress = [&](std::uint64_t done, std::uint64_t) {
        if (done == 0) ++files;
        // True lets the read go on. For the first nine resources the count is below 10; the first
        // report of the tenth makes it 10, and the false cancels there.
        return files < last;
    };
    EXPECT_ZARNU_ERROR(read_native_package(built.folder, built.seal, progress), "cancelled",
                       "File verification cancelled");
    // The count stops at the last resource, so the cancel came during that digest and no earlier
    // one.
    EXPECT_EQ(files, last);
}

TEST_F(NativePackageTest, PartialReaderDifferences) {
    const BuiltPackage built = build(full_contents());
    std::string upper = built.seal;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One seal in upper case gets three answers. The icon reader compares it as it stands and
    // finds another package, the brand reader refuses its form as if there were no seal, and the
    // theme reader throws nothing and gives no theme. Callers that tell these errors apart depend
    // on the difference.
    EXPECT_ZARNU_ERROR(package_brand_icon(built.folder, upper), "native_install_trust",
                       "This package is not the one this installer was built for");
    EXPECT_ZARNU_ERROR(package_brand(built.folder, upper), "native_install_trust",
                       "This installer has no package seal; build it with ZARNU_INITIAL_PACKAGE_SHA256");
    EXPECT_ZARNU_CODE(package_featured_game(built.folder, upper), "native_install_trust");
    EXPECT_FALSE(package_theme(built.folder, upper));

    // The descriptor stays as it was, so the seal still holds and the icon's own digest finds the
    // change. The message is the icon reader's own, not the one the full read uses.
    flip_byte(built.folder / "brand.ico", 30);
    EXPECT_ZARNU_ERROR(package_brand_icon(built.folder, built.seal), "content_mismatch",
                       "Initial package icon differs from its descriptor");
}

TEST_F(NativePackageTest, PackageThemeGivesNoneOnAnyFailure) {
    struct Case {
        std::string name;
        std::function<void(BuiltPackage&)> apply;
    };
    // Damage at three depths: the sealed descriptor, the presence of a declared file and the bytes
    // of one. The full reader would throw for such faults; package_theme turns them into an empty
    // result, so a caller can go on without a theme.
    const std::vector<Case> cases = {
        {"changed descriptor", [](BuiltPackage& p) { flip_byte(p.folder / "initial-package.json", 10); }},
        {"missing theme file", [](BuiltPackage& p) { fs::remove(p.folder / "theme-notice.txt"); }},
        {"changed theme file", [](BuiltPackage& p) { flip_byte(p.folder / "theme-body.ttf", 100); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir folder;
        BuiltPackage package = testing::build_native_package(folder / "package", full_contents());
        // The theme has to load before the damage, or the empty result afterwards would prove
        // nothing.
        ASSERT_TRUE(package_theme(package.folder, package.seal));
        test.apply(package);
        EXPECT_FALSE(package_theme(package.folder, package.seal));
    }

    // A theme that fails the contrast rule.
    PackageContents dull;
    dull.brand = testing::PackageBrand{};
    dull.brand->theme = testing::small_package_theme();
    // Text in the colour of its background has no contrast at all. The package around it is built
    // and sealed properly, so the theme's own rules are what fails, and the full reader reports
    // that as invalid_theme where package_theme just gives none.
    dull.brand->theme->definition["colors"]["text"] = dull.brand->theme->definition["colors"]["background"];
    const BuiltPackage built = testing::build_native_package(temp / "dull", dull);
    EXPECT_FALSE(package_theme(built.folder, built.seal));
    EXPECT_ZARNU_CODE(read_native_package(built.folder, built.seal, {}), "invalid_theme");
}

}  // namespace
}  // namespace zarnu
