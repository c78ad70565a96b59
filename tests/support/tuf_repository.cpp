/*
 * Builds TUF metadata as JSON in memory and has an external Python program sign it and write it to
 * disk. Tests edit the signed parts a repository holds, and publishing turns them into documents
 * handed to the shared signer in one run. A run passes a JSON request file and reads keys back
 * from the program's output. Repositories use the same key store, so equal key names mean the same
 * key. The root is written only by publish_root(), and neither publishing call raises a version.
 */
#include "tuf_repository.hpp"

#include <stdexcept>

#include "domain/crypto.hpp"
#include "program_run.hpp"

namespace zarnu::testing {

namespace {

const char* const top_level_roles[] = {"root", "timestamp", "snapshot", "targets"};
const char* const far_expiry = "2100-01-01T00:00:00Z";

nlohmann::json signed_part(const std::string& type, std::uint64_t version) {
    return {{"_type", type}, {"spec_version", "1.0.31"}, {"version", version}, {"expires", far_expiry}};
}

}  // namespace

TufSigner& TufSigner::shared() {
    static TufSigner signer;
    return signer;
}

nlohmann::json TufSigner::run(const nlohmann::json& request) {
    const std::filesystem::path request_file = folder_ / ("request-" + random_id() + ".json");
    write_text(request_file, request.dump());
    ProgramRun signer(ZARNU_PYTHON,
                      {ZARNU_SOURCE_DIR "/tests/support/tuf_signer.py", "--openssl", ZARNU_OPENSSL_PROGRAM,
                       store_.string(), request_file.string()},
                      {}, folder_.path());
    const int status = signer.wait(std::chrono::seconds(120));
    // Removed before the status is looked at, so a failed run leaves no request file behind
    // either.
    std::filesystem::remove(request_file);
    if (status != 0) throw std::runtime_error("The test signer failed: " + signer.standard_error());
    const nlohmann::json answer = nlohmann::json::parse(signer.standard_output());
    // Keys in the answer are merged into keys_. types_ is not touched here, so callers that make
    // keys record the types themselves once the run has succeeded.
    for (const auto& [name, key] : answer.at("keys").items()) {
        keys_[name] = TufKey{key.at("keyid"), key.at("record"), key.at("alias_keyid"), key.at("alias_record")};
    }
    return answer;
}

void TufSigner::keep_keys_in(const std::filesystem::path& store) {
    store_ = store;
    keys_.clear();
    types_.clear();
    if (!std::filesystem::exists(store)) return;
    const nlohmann::json entries = nlohmann::json::parse(read_text(store));
    // The empty request is sent only for the keys in its answer, which refill keys_; the types are
    // then taken from the store file.
    run(nlohmann::json::object());
    for (const auto& [name, entry] : entries.items()) types_[name] = entry.at("type").get<std::string>();
}

void TufSigner::make_keys(const std::map<std::string, std::string>& types) {
    nlohmann::json wanted = nlohmann::json::object();
    for (const auto& [name, type] : types) {
        const auto known = types_.find(name);
        // A clash throws before the signer is run, so no key of the batch is made. Names already
        // known with the same type are dropped from the request, and when none are left no process
        // is started.
        if (known != types_.end() && known->second != type)
            throw std::logic_error("Test key " + name + " already has another type");
        if (known == types_.end()) wanted[name] = type;
    }
    if (wanted.empty()) return;
    run({{"keys", wanted}});
    for (const auto& [name, type] : types) types_[name] = type;
}

const TufKey& TufSigner::key(const std::string& name, const std::string& type) {
    // Without a type, a known key is returned whatever its type; naming a type goes through
    // make_keys, which throws on a mismatch. The reference points into a map node and holds until
    // keep_keys_in clears the map.
    if (type.empty() && types_.contains(name)) return keys_.at(name);
    make_keys({{name, type.empty() ? "ed25519" : type}});
    return keys_.at(name);
}

std::vector<std::string> TufSigner::identify(const nlohmann::json& records) {
    return run({{"identify", records}}).at("identified").get<std::vector<std::string>>();
}

void TufSigner::sign(const std::vector<TufDocument>& documents, const std::map<std::string, std::string>& new_keys) {
    nlohmann::json list = nlohmann::json::array();
    for (const TufDocument& document : documents)
        list.push_back({{"file", document.file.string()}, {"signed", document.signed_part}, {"signers", document.signers}});
    nlohmann::json request{{"documents", list}, {"keys", nlohmann::json::object()}};
    for (const auto& [name, type] : new_keys) request["keys"][name] = type;
    run(request);
    for (const auto& [name, type] : new_keys) types_[name] = type;
}

TufRepository::TufRepository(std::filesystem::path folder, std::string prefix, bool consistent_snapshot)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), consistent_(consistent_snapshot) {
    std::map<std::string, std::string> types;
    // Missing keys are gathered first so that one signer run makes them all. Existing keys are
    // left out, since asking for ed25519 would throw if one was made with another type.
    for (const char* role : top_level_roles)
        if (!TufSigner::shared().has_key(key_name(role))) types[key_name(role)] = "ed25519";
    TufSigner::shared().make_keys(types);

    root = signed_part("root", 1);
    root["consistent_snapshot"] = consistent_snapshot;
    root["keys"] = nlohmann::json::object();
    root["roles"] = nlohmann::json::object();
    for (const char* role : top_level_roles) set_role_keys(role, {key_name(role)}, 1);
    timestamp = signed_part("timestamp", 1);
    snapshot = signed_part("snapshot", 1);
    targets["targets"] = signed_part("targets", 1);
    targets["targets"]["targets"] = nlohmann::json::object();
}

void TufRepository::set_role_keys(const std::string& role, const std::vector<std::string>& key_names,
                                  std::uint64_t threshold) {
    nlohmann::json keyids = nlohmann::json::array();
    for (const std::string& name : key_names) {
        const TufKey& key = TufSigner::shared().key(name);
        root["keys"][key.keyid] = key.record;
        keyids.push_back(key.keyid);
    }
    root["roles"][role] = {{"keyids", keyids}, {"threshold", threshold}};
    // The listed keys also become the role's signers. After a change of root keys the next root is
    // thus signed by the new keys alone, unless the test adds the old ones to `signers`. Replaced
    // keys stay in root["keys"].
    signers[role] = nlohmann::json(key_names);
}

void TufRepository::delegate(const std::string& parent, const std::string& name, const nlohmann::json& selector,
                             bool terminating, const std::vector<std::string>& key_names) {
    const std::vector<std::string> names = key_names.empty() ? std::vector<std::string>{key_name(name)} : key_names;
    nlohmann::json& delegator = targets.at(parent);
    if (!delegator.contains("delegations"))
        delegator["delegations"] = {{"keys", nlohmann::json::object()}, {"roles", nlohmann::json::array()}};
    nlohmann::json entry = selector;
    entry["name"] = name;
    entry["terminating"] = terminating;
    entry["threshold"] = 1;
    entry["keyids"] = nlohmann::json::array();
    for (const std::string& key_name : names) {
        const TufKey& key = TufSigner::shared().key(key_name);
        delegator["delegations"]["keys"][key.keyid] = key.record;
        entry["keyids"].push_back(key.keyid);
    }
    delegator["delegations"]["roles"].push_back(entry);
    // A role delegated from a second parent keeps its existing body and targets, while its signer
    // list is replaced.
    if (!targets.contains(name)) {
        targets[name] = signed_part("targets", 1);
        targets[name]["targets"] = nlohmann::json::object();
    }
    signers[name] = nlohmann::json(names);
}

void TufRepository::add_target(const std::string& role, const std::string& path, const std::string& content) {
    // Only the description is stored; the content itself is not written to the folder.
    targets.at(role)["targets"][path] = {{"length", content.size()}, {"hashes", {{"sha256", digest(content, "sha256")}}}};
}

std::filesystem::path TufRepository::role_file(const std::string& role, std::uint64_t version) const {
    // The timestamp has no version in its name, as clients fetch it before they know any version.
    // With consistent snapshots, version 3 of the snapshot is 3.snapshot.json, otherwise
    // snapshot.json.
    if (role == "timestamp") return folder_ / "timestamp.json";
    const std::string name = role + ".json";
    return folder_ / (consistent_ ? std::to_string(version) + "." + name : name);
}

std::filesystem::path TufRepository::root_file(std::uint64_t version) const {
    return folder_ / (std::to_string(version) + ".root.json");
}

nlohmann::json TufRepository::default_signers(const std::string& role) const { return signers.at(role); }

nlohmann::json TufRepository::reference(const std::filesystem::path& file, std::uint64_t version) const {
    return {{"$describe", file.string()},
            {"version", version},
            {"length", reference_length},
            {"hashes", reference_hashes}};
}

std::string TufRepository::publish_root() {
    const std::uint64_t version = root.at("version");
    TufSigner::shared().sign({{root_file(version), root, default_signers("root")}});
    return read_text(root_file(version));
}

void TufRepository::publish() {
    std::vector<TufDocument> documents;
    nlohmann::json meta = nlohmann::json::object();
    // Targets roles come first, then the snapshot, then the timestamp, because each reference
    // describes a file that must be in place when the signer reaches it. An unpublished role is
    // still listed in the snapshot, which then describes the file left from before.
    for (const auto& [role, body] : targets) {
        const std::uint64_t version = body.at("version");
        meta[role + ".json"] = reference(role_file(role, version), version);
        if (!unpublished.contains(role)) documents.push_back({role_file(role, version), body, default_signers(role)});
    }
    snapshot["meta"] = meta;
    if (edit_snapshot) edit_snapshot(snapshot);
    // Read after edit_snapshot, so a version changed there also decides the file name and the
    // timestamp's reference.
    const std::uint64_t snapshot_version = snapshot.at("version");
    if (!unpublished.contains("snapshot"))
        documents.push_back({role_file("snapshot", snapshot_version), snapshot, default_signers("snapshot")});
    timestamp["meta"] = {{"snapshot.json", reference(role_file("snapshot", snapshot_version), snapshot_version)}};
    if (!unpublished.contains("timestamp"))
        documents.push_back({role_file("timestamp", 0), timestamp, default_signers("timestamp")});
    TufSigner::shared().sign(documents);
}

}  // namespace zarnu::testing
