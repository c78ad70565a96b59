#pragma once

// Signed TUF repositories for tests, made by an independent signer
// (tuf_signer.py beside this file, on the system's python3, with the build's
// openssl program for ML-DSA)
// so that nothing the client computes (canonical text, key ids, signatures)
// is used to make what it checks.

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace zarnu::testing {

// A key of the signer's store as a repository publishes it. The alias record
// holds the same public key with one extra member, so it has its own key id.
struct TufKey {
    std::string keyid;
    nlohmann::json record;
    std::string alias_keyid;
    nlohmann::json alias_record;
};

// One document to sign and write; see tuf_signer.py for the signer entries
// and the "$describe" references a signed part may hold.
struct TufDocument {
    std::filesystem::path file;
    nlohmann::json signed_part;
    nlohmann::json signers;
};

// The signer with one key store for the whole test process, so that slow keys
// (RSA, ML-DSA) are made once.
class TufSigner {
public:
    static TufSigner& shared();

    // Keeps the keys in `store` from now on, reading those it already holds:
    // a repository whose root was handed out earlier is signed again by the
    // same keys. Keys made before are not carried over.
    void keep_keys_in(const std::filesystem::path& store);

    // Keys by name, made on first use with the given type (see tuf_signer.py;
    // Ed25519 when none is given). A key keeps the type it was made with.
    const TufKey& key(const std::string& name, const std::string& type = {});
    void make_keys(const std::map<std::string, std::string>& types);
    bool has_key(const std::string& name) const { return types_.contains(name); }

    // The key ids of arbitrary key records, as the signer computes them.
    std::vector<std::string> identify(const nlohmann::json& records);

    // Signs and writes the documents in order, in one run of the signer.
    void sign(const std::vector<TufDocument>& documents, const std::map<std::string, std::string>& new_keys = {});

private:
    TufSigner() = default;
    nlohmann::json run(const nlohmann::json& request);

    TempDir folder_;
    std::filesystem::path store_ = folder_ / "keys.json";
    std::map<std::string, TufKey> keys_;
    std::map<std::string, std::string> types_;
};

// A repository in a folder of metadata files as a server would publish them.
// Tests edit the signed parts and publish; every role is signed by the key
// names listed for it.
class TufRepository {
public:
    // Roles start at version 1, expiring in 2100, each with one key named
    // after the repository's `prefix` and the role (Ed25519 unless a key of
    // that name was made before).
    TufRepository(std::filesystem::path folder, std::string prefix, bool consistent_snapshot = true);

    const std::filesystem::path& folder() const { return folder_; }
    std::string key_name(const std::string& role) const { return prefix_ + "-" + role; }

    // The root's key list and threshold for a top-level role.
    void set_role_keys(const std::string& role, const std::vector<std::string>& key_names, std::uint64_t threshold);
    // A delegation from `parent` ("targets" or a delegated role) with one key
    // of its own; `selector` is {"paths": [...]} or {"path_hash_prefixes": [...]}.
    void delegate(const std::string& parent, const std::string& name, const nlohmann::json& selector,
                  bool terminating, const std::vector<std::string>& key_names = {});
    // A target with a description made from its content.
    void add_target(const std::string& role, const std::string& path, const std::string& content);

    // The file a role of the given version is served under.
    std::filesystem::path role_file(const std::string& role, std::uint64_t version) const;
    std::filesystem::path root_file(std::uint64_t version) const;

    // Writes the root of its current version; the text written.
    std::string publish_root();
    // Writes every targets role, the snapshot describing them and the
    // timestamp describing the snapshot, in one run of the signer.
    void publish();

    nlohmann::json root;                                // signed part of the root
    nlohmann::json timestamp;                           // signed part, "meta" filled in at publishing
    nlohmann::json snapshot;                            // signed part, "meta" filled in at publishing
    std::map<std::string, nlohmann::json> targets;      // signed parts by role name, "targets" included
    std::map<std::string, nlohmann::json> signers;      // signer lists by role name; defaults to its keys
    std::set<std::string> unpublished;                  // roles publish() leaves alone (their files stay)
    // What the snapshot's and timestamp's references carry.
    bool reference_length = true;
    std::vector<std::string> reference_hashes{"sha256"};
    // Called on the snapshot's signed part after its "meta" was built.
    std::function<void(nlohmann::json&)> edit_snapshot;

private:
    nlohmann::json default_signers(const std::string& role) const;
    nlohmann::json reference(const std::filesystem::path& file, std::uint64_t version) const;

    std::filesystem::path folder_;
    std::string prefix_;
    bool consistent_;
};

}  // namespace zarnu::testing
