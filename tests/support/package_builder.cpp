/*
 * Builds a native package folder: a signed TUF root, two release archives with their descriptors,
 * optional extras, and a top descriptor that names each part by length and SHA-256. The work runs
 * from the inside out, because each descriptor holds the digest of files that must already be on
 * disk. build_native_package() therefore writes the top descriptor last and returns the digest of
 * its text as the seal. replace_release_descriptor() repeats the outer steps after a change, and
 * the remaining helpers serve tests that need only one piece, such as a root or a launcher
 * release.
 */
#include "package_builder.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "domain/crypto.hpp"
#include "domain/json.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* descriptor_name = "initial-package.json";
// Also the path that bootstrap_descriptor() looks for in a payload to decide whether to declare a
// shortcut.
constexpr const char* shortcut_entry = "bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut";

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// `record` is the public half as it appears in the root's "keys", and `keyid` is the digest of
// that record. Changing the record after the key is made would leave the two in disagreement.
struct SigningKey {
    Key key;
    json record;
    std::string keyid;
};

// Makes a fresh key on each call, so nothing signed with it repeats between runs. The ID is the
// SHA-256 of the record's canonical JSON, which lets a reader of the root compute the same ID from
// the record alone.
SigningKey ed25519_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("OpenSSL could not make an Ed25519 key");
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size())
        throw std::runtime_error("OpenSSL could not export an Ed25519 public key");
    json record = {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", hex(raw)}}}};
    std::string keyid = digest(canonical_json(record), "sha256");
    return {std::move(key), std::move(record), std::move(keyid)};
}

// Ed25519 does its own hashing, so no digest is named and the message is signed in a single call.
// The 64 signature bytes come back as 128 hex digits.
std::string ed25519_sign(const SigningKey& signer, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, signer.key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("OpenSSL could not sign with an Ed25519 key");
    signature.resize(length);
    return hex(signature);
}

// The threshold is not compared with the number of keys, so a role that cannot be met can be
// described as well.
json role(const std::vector<const SigningKey*>& keys, std::uint64_t threshold) {
    json keyids = json::array();
    for (const auto* key : keys) keyids.push_back(key->keyid);
    return {{"keyids", keyids}, {"threshold", threshold}};
}

// Sets mode 0644 explicitly, so the result does not depend on the umask of the test run.
void write_file(const fs::path& path, std::string_view bytes) {
    write_bytes(path, bytes);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}

// Streams the archive to its file while it is made, so that large payloads
// are never held twice.
struct WrittenArchive {
    std::uint64_t length = 0;
    std::string sha256;
};

// The length and digest are taken from the same bytes that go to the file, so they describe the
// finished archive without reading it back.
WrittenArchive write_archive(const fs::path& path, const std::vector<SnapshotFile>& files) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    DigestState state("sha256");
    WrittenArchive written;
    {
        // The writer's callback refers to `out`, `state` and `written`. The block ends the writer
        // while these are still in use, and finish() has to come before the digest is read, as it
        // may still hand over bytes.
        SnapshotArchiveWriter writer([&](std::string_view bytes) {
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            state.update(bytes);
            written.length += bytes.size();
        });
        for (const auto& entry : tar_entries(files)) writer.add(entry);
        writer.finish();
    }
    out.close();
    // Checked after the close, because buffered bytes may fail to reach the disk only then.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    written.sha256 = state.value();
    return written;
}

std::string archive_name(const std::string& kind, const std::string& build) { return kind + "-" + build + ".tar.zst"; }

// Turns the general snapshot document into a bootstrap release. "shortcut_executable" is added
// only when the payload has the shortcut program; otherwise the key is absent, not null.
json bootstrap_descriptor(const PackageContents& contents, const std::string& target, const WrittenArchive& archive) {
    ManifestOptions options{contents.bootstrap_build, contents.platform, "bin/zarnu-bootstrap", target};
    json document = snapshot_document(contents.bootstrap, archive.length, archive.sha256, options);
    document["kind"] = "zarnu-bootstrap-release";
    document["bootstrap_abi"] = 1;
    const bool shortcut = std::any_of(contents.bootstrap.begin(), contents.bootstrap.end(),
                                      [](const SnapshotFile& file) { return file.path == shortcut_entry; });
    if (shortcut) document["shortcut_executable"] = shortcut_entry;
    return document;
}

// Turns the general snapshot document into a launcher release. It declares no runtime helpers; a
// test that wants some can add them through the package's edit function for this descriptor.
json launcher_descriptor(const std::vector<SnapshotFile>& files, const std::string& build_id,
                         const std::string& platform, const std::string& target, const WrittenArchive& archive) {
    ManifestOptions options{build_id, platform, "bin/zarnu", target};
    json document = snapshot_document(files, archive.length, archive.sha256, options);
    document["kind"] = "zarnu-launcher-release";
    document["gui_executable"] = "bin/zarnu-gui";
    document["bootstrap_abi"] = 1;
    document["health_abi"] = 1;
    document["application_schema"] = {{"minimum", 1}, {"maximum", 1}};
    document["runtime_lease_abi"] = 2;
    document["staging_abi"] = 1;
    document["console_interrupt_abi"] = 1;
    document["runtime_helpers"] = json::array();
    return document;
}

// Writes one release descriptor and its archive; returns the descriptor's resource.
json write_release(const fs::path& folder, const std::string& name, const std::string& archive_file,
                   const std::vector<SnapshotFile>& files,
                   const std::function<json(const std::string&, const WrittenArchive&)>& describe,
                   const std::function<void(json&)>& edit) {
    // Comes first because the descriptor states the archive's length and digest.
    const WrittenArchive archive = write_archive(folder / archive_file, files);
    json document = describe(archive_file, archive);
    // Runs before the descriptor is written and measured, so the resource returned matches the
    // edited text. The archive is not made again: an edit to its stated length, for example,
    // leaves a descriptor that disagrees with its archive while the digests around it still match.
    if (edit) edit(document);
    write_file(folder / name, document.dump());
    return package_resource(folder, name);
}

// Without an icon the entry keeps "icon" as null, but without a theme it has no "theme" key at
// all.
json write_brand(const fs::path& folder, const PackageBrand& brand) {
    json entry = {{"name", brand.name}, {"id", brand.id}, {"publisher", brand.publisher}, {"icon", nullptr}};
    if (brand.icon) {
        write_file(folder / "brand.ico", *brand.icon);
        entry["icon"] = package_resource(folder, "brand.ico");
    }
    if (brand.theme) {
        write_file(folder / "theme.json", brand.theme->definition.dump());
        json files = json::object();
        for (const auto& [name, bytes] : brand.theme->files) {
            // The prefix keeps theme files apart from the package's own. A file "a.png" is stored
            // as "theme-a.png" but listed under "a.png", with the stored name in its resource.
            write_file(folder / ("theme-" + name), bytes);
            files[name] = package_resource(folder, "theme-" + name);
        }
        entry["theme"] = {{"definition", package_resource(folder, "theme.json")}, {"files", files}};
    }
    return entry;
}

}  // namespace

// Makes a TUF root of version 1 with new keys. The root role gets all the root keys and the chosen
// threshold; targets, snapshot and timestamp get one key each. The options can also ask for a root
// that a verifier should refuse: 3 root keys with threshold 2 and 1 signer give a single
// signature, one short.
std::string signed_tuf_root(const TufRootOptions& options) {
    std::vector<SigningKey> root_keys;
    for (std::size_t i = 0; i < options.root_keys; ++i) root_keys.push_back(ed25519_key());
    std::map<std::string, SigningKey> others;
    for (const char* name : {"targets", "snapshot", "timestamp"}) others.emplace(name, ed25519_key());

    json keys = json::object();
    // Holds pointers into root_keys, which must not grow from here on.
    std::vector<const SigningKey*> root_role;
    for (const auto& key : root_keys) {
        keys[key.keyid] = key.record;
        root_role.push_back(&key);
    }
    json roles = {{"root", role(root_role, options.threshold)}};
    for (const auto& [name, key] : others) {
        keys[key.keyid] = key.record;
        roles[name] = role({&key}, 1);
    }
    const json signed_part = {{"_type", "root"},      {"spec_version", "1.0.31"}, {"version", 1},
                              {"expires", options.expires}, {"consistent_snapshot", true}, {"keys", keys},
                              {"roles", roles}};
    // Signatures cover the canonical form, while the text returned below is an ordinary dump. A
    // verifier has to bring the signed part into canonical form again before checking.
    const std::string message = canonical_json(signed_part);

    json signatures = json::array();
    // All root keys sign unless a number is given, and a number above the count of keys is cut
    // down to it.
    const std::size_t signers = std::min(options.root_signers.value_or(root_keys.size()), root_keys.size());
    for (std::size_t i = 0; i < signers; ++i)
        signatures.push_back({{"keyid", root_keys[i].keyid}, {"sig", ed25519_sign(root_keys[i], message)}});
    if (options.outsider_signs) {
        // The targets key is listed in "keys" but not in the root role, so its signature is
        // genuine yet does not count towards the root's threshold.
        const auto& outsider = others.at("targets");
        signatures.push_back({{"keyid", outsider.keyid}, {"sig", ed25519_sign(outsider, message)}});
    }
    return json{{"signed", signed_part}, {"signatures", signatures}}.dump();
}

// Small scripts and texts in place of real programs. The shortcut entry among them makes the
// descriptor declare a shortcut executable.
std::vector<SnapshotFile> PackageContents::sample_bootstrap_payload() {
    return {
        {"bin/zarnu-bootstrap", "#!/bin/sh\necho bootstrap\n", true},
        {shortcut_entry, "#!/bin/sh\necho shortcut\n", true},
        {"bin/ZarnuShortcut.app/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n", false},
        {"lib/libzarnu-core.dylib", "library bytes\n", false},
    };
}

std::vector<SnapshotFile> PackageContents::sample_launcher_payload() {
    return {
        {"bin/zarnu", "#!/bin/sh\necho cli\n", true},
        {"bin/zarnu-gui", "#!/bin/sh\necho gui\n", true},
        {"share/notes.txt", "launcher notes\n", false},
    };
}

BuiltPackage build_native_package(const fs::path& folder, const PackageContents& contents) {
    fs::create_directories(folder);
    // Leftovers of an earlier build would otherwise lie in the package without being named by its
    // descriptor.
    if (!fs::is_empty(folder)) throw std::runtime_error("the package folder is not empty: " + folder.string());

    BuiltPackage package;
    package.folder = folder;
    package.bootstrap_archive = archive_name("bootstrap", contents.bootstrap_build);
    package.launcher_archive = archive_name("launcher", contents.launcher_build);

    // A given text is written as it stands, even if it is no valid root. A generated one has new
    // keys each time, so two builds of the same contents differ in root.json and therefore in
    // their seals.
    write_file(folder / "root.json", contents.root_text ? *contents.root_text : signed_tuf_root(contents.root));
    json descriptor = {
        {"schema_version", 1},
        {"kind", "zarnu-initial-package"},
        {"platform", contents.platform},
        {"origin", contents.origin},
        {"root", package_resource(folder, "root.json")},
        {"ca_bundle", nullptr},
    };
    // Both release descriptors are built through callbacks, because write_release() knows the
    // archive's length and digest only after writing it.
    descriptor["bootstrap_manifest"] = write_release(
        folder, "bootstrap.json", package.bootstrap_archive, contents.bootstrap,
        [&](const std::string& target, const WrittenArchive& archive) {
            return bootstrap_descriptor(contents, target, archive);
        },
        contents.edit_bootstrap_descriptor);
    descriptor["launcher_manifest"] = write_release(
        folder, "launcher.json", package.launcher_archive, contents.launcher,
        [&](const std::string& target, const WrittenArchive& archive) {
            return launcher_descriptor(contents.launcher, contents.launcher_build, contents.platform, target, archive);
        },
        contents.edit_launcher_descriptor);
    // "ca_bundle" stays null without a bundle, whereas "featured_game" and "brand" are left out
    // altogether when not given.
    if (contents.ca_bundle) {
        write_file(folder / "repository-ca.pem", *contents.ca_bundle);
        descriptor["ca_bundle"] = package_resource(folder, "repository-ca.pem");
    }
    if (contents.featured_game)
        descriptor["featured_game"] = {{"id", contents.featured_game->id}, {"name", contents.featured_game->name}};
    if (contents.brand) descriptor["brand"] = write_brand(folder, *contents.brand);

    package.seal = write_package_descriptor(folder, descriptor);
    package.descriptor = std::move(descriptor);
    return package;
}

// Writes only the archive and returns the descriptor without storing it. `archive` is where the
// bytes go; `target` is the name passed on for the descriptor, and the two need not agree.
json launcher_release(const fs::path& archive, const std::string& target, const std::vector<SnapshotFile>& files,
                      const std::string& build_id, const std::string& platform) {
    return launcher_descriptor(files, build_id, platform, target, write_archive(archive, files));
}

std::vector<SnapshotFile> payload_from_folder(const fs::path& root) {
    std::vector<SnapshotFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // symlink_status does not follow links, so symbolic links are left out along with
        // directories.
        if (!fs::is_regular_file(entry.symlink_status())) continue;
        // In one read: the sample's payloads are hundreds of MiB of sanitized
        // programs, which a character at a time takes a minute to read.
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content(entry.file_size(), '\0');
        in.read(content.data(), static_cast<std::streamsize>(content.size()));
        // The read must fill the size taken beforehand and then meet the end of the file, which
        // catches a file that shrank or grew meanwhile. An empty file passes: zero bytes are read
        // and the end follows at once.
        if (!in || in.peek() != std::ifstream::traits_type::eof())
            throw std::runtime_error("cannot read " + entry.path().string());
        // Only the owner's execute bit counts.
        const bool executable = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
        files.push_back({entry.path().lexically_relative(root).generic_string(), std::move(content), executable});
    }
    // Directory iteration has no fixed order; sorting makes the same folder give the same list.
    std::sort(files.begin(), files.end(),
              [](const SnapshotFile& left, const SnapshotFile& right) { return left.path < right.path; });
    return files;
}

// Measures the file on disk, so it must be completely written before this is called.
json package_resource(const fs::path& folder, const std::string& name) {
    return {{"path", name}, {"length", fs::file_size(folder / name)}, {"sha256", digest_file(folder / name, "sha256")}};
}

// The seal is the digest of exactly the text written, so any later change to the descriptor needs
// a new call.
std::string write_package_descriptor(const fs::path& folder, const json& descriptor) {
    const std::string text = descriptor.dump();
    write_file(folder / descriptor_name, text);
    return digest(text, "sha256");
}

// Works outwards: the new release descriptor is written, its resource is replaced under `member`,
// and then the top descriptor is written again for a new seal. The archives stay as they are.
// `package` is updated too, so replacements can follow one another and each returned seal covers
// the earlier ones.
std::string replace_release_descriptor(BuiltPackage& package, const std::string& member, const std::string& name,
                                       const json& document) {
    write_file(package.folder / name, document.dump());
    package.descriptor[member] = package_resource(package.folder, name);
    package.seal = write_package_descriptor(package.folder, package.descriptor);
    return package.seal;
}

}  // namespace zarnu::testing
