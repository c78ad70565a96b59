// The repository client over a large repository: 10,000 targets in 200
// delegated roles, each role with a key of its own (100 roles selected by path
// patterns, 100 by hash prefixes), made once per run by the tests'
// independent signer and served from memory. Per key type:
//
// - BM_Refresh/cold: a new trust folder holding only the root, one refresh
//   and one lookup per delegated role, so every role is fetched and verified.
// - BM_Refresh/unchanged: a refresh that finds nothing new, then the same
//   lookups, which read every role back from the cache and verify it again.
// - BM_Refresh/new_top_level: a refresh that finds a new timestamp, snapshot
//   and top-level targets over unchanged delegated roles, then the lookups.
//   The trust folder is put back between iterations (not timed).
//   Each reports "peak_rss_MiB": the largest resident size of a child process
//   that runs the variant once after resetting its peak (Linux: "5" written
//   to /proc/self/clear_refs), and "keyid_share": the part of the variant's
//   time that re-deriving the top-level role's 200 delegated key ids for
//   every delegated role it verifies takes (one canonical text and one
//   SHA-256 per key, each time).
// - BM_VerifyRole: verify_threshold of one delegated role as the client runs
//   it (key ids of the delegator, canonical text, signature), next to
//   BM_VerifySignature (the signature alone, key decoded on each call) and
//   BM_RawEvpVerify (the library's one-shot verification with the key decoded
//   once, over a message of the same size), all in the same run on the same
//   OpenSSL.
// - BM_ManySigners/N: verify_threshold of one document signed by N distinct
//   authorized ECDSA P-256 keys with threshold 1, the shape of a delegated
//   role that lists many keys. Each key is decoded once per verification, so
//   the signatures verified per second ("signatures_per_s") stay flat as N grows.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_process.hpp"
#include "domain/crypto.hpp"
#include "domain/json.hpp"
#include "domain/signatures.hpp"
#include "memory_transport.hpp"
#include "platform/files/files.hpp"
#include "test_support.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf_repository.hpp"

namespace {

namespace fs = std::filesystem;
using zarnu::testing::MemoryTransport;
using zarnu::testing::TufRepository;
using zarnu::testing::TufSigner;

constexpr int role_count = 200;
constexpr int targets_per_role = 50;
constexpr zarnu::TufTime bench_now = 1893456000LL * 1000000;

const char* const key_types[] = {"ed25519", "ecdsa-p256", "rsa-sha256", "ml-dsa-65"};

std::string role_name(int index) { return "role-" + std::to_string(index); }

std::string hex_byte(int value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

// A published repository of one key type and the paths that reach every role.
struct BenchRepository {
    zarnu::testing::TempDir folder;
    std::string root_text;
    std::vector<std::string> lookups;  // one target per delegated role
    std::unique_ptr<MemoryTransport> transport;
    std::map<std::string, std::string> next_files;  // new timestamp, snapshot and targets
    std::map<std::string, std::string> files;       // what the first publication served
};

void serve_folder(MemoryTransport& transport, const fs::path& folder, std::map<std::string, std::string>& files) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        files[name] = zarnu::testing::read_text(entry.path());
        transport.answer(name, 200, files[name]);
    }
}

// Paths whose SHA-256 begins with each of the hash-prefix roles' prefixes.
std::vector<std::vector<std::string>> hashed_paths() {
    std::vector<std::vector<std::string>> buckets(role_count / 2);
    int filled = 0;
    for (int k = 0; filled < role_count / 2; ++k) {
        const std::string path = "hashed/file-" + std::to_string(k) + ".bin";
        const int bucket = std::stoi(zarnu::digest(path, "sha256").substr(0, 2), nullptr, 16);
        if (bucket >= role_count / 2 || buckets[bucket].size() == targets_per_role) continue;
        buckets[bucket].push_back(path);
        if (buckets[bucket].size() == targets_per_role) ++filled;
    }
    return buckets;
}

std::unique_ptr<BenchRepository> make_repository(const std::string& type) {
    auto made = std::make_unique<BenchRepository>();
    const std::string prefix = "bench-" + type;
    std::map<std::string, std::string> keys;
    for (const char* role : {"root", "timestamp", "snapshot", "targets"}) keys[prefix + "-" + role] = type;
    for (int i = 0; i < role_count; ++i) keys[prefix + "-" + role_name(i)] = type;
    TufSigner::shared().make_keys(keys);

    const fs::path served = made->folder / "served";
    fs::create_directories(served);
    TufRepository repository(served, prefix);
    for (const char* role : {"root", "timestamp", "snapshot", "targets"})
        repository.set_role_keys(role, {prefix + "-" + role}, 1);
    const std::vector<std::vector<std::string>> buckets = hashed_paths();
    for (int i = 0; i < role_count; ++i) {
        const std::string name = role_name(i);
        const bool by_pattern = i < role_count / 2;
        const nlohmann::json selector = by_pattern ? nlohmann::json{{"paths", {name + "/*"}}}
                                                   : nlohmann::json{{"path_hash_prefixes", {hex_byte(i - role_count / 2)}}};
        repository.delegate("targets", name, selector, false, {prefix + "-" + name});
        for (int j = 0; j < targets_per_role; ++j) {
            const std::string path = by_pattern ? name + "/file-" + std::to_string(j) + ".bin"
                                                : buckets[i - role_count / 2][j];
            repository.add_target(name, path, path);
        }
        made->lookups.push_back(by_pattern ? name + "/file-0.bin" : buckets[i - role_count / 2][0]);
    }
    made->root_text = repository.publish_root();
    repository.publish();
    made->transport = std::make_unique<MemoryTransport>(made->folder / "nothing-on-disk");
    serve_folder(*made->transport, served, made->files);

    // The next publication: only the timestamp, snapshot and top-level targets change.
    const fs::path next = made->folder / "next";
    fs::create_directories(next);
    TufRepository later(next, prefix);
    later.root = repository.root;
    later.signers = repository.signers;
    later.targets = repository.targets;
    for (auto& [role, body] : later.targets)
        if (role != "targets") later.unpublished.insert(role);
    // The snapshot describes the delegated roles' files, which stay where they are.
    for (int i = 0; i < role_count; ++i) fs::copy_file(served / ("1." + role_name(i) + ".json"), next / ("1." + role_name(i) + ".json"));
    later.timestamp["version"] = 2;
    later.snapshot["version"] = 2;
    later.targets["targets"]["version"] = 2;
    later.publish();
    for (const char* name : {"timestamp.json", "2.snapshot.json", "2.targets.json"})
        made->next_files[name] = zarnu::testing::read_text(next / name);
    return made;
}

BenchRepository& repository_of(const std::string& type) {
    static std::map<std::string, std::unique_ptr<BenchRepository>> made;
    auto& entry = made[type];
    if (!entry) entry = make_repository(type);
    return *entry;
}

zarnu::TufLimits limits() { return {.visited_roles = 1000}; }

zarnu::TufClock clock() {
    return [] { return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(bench_now)); };
}

std::map<std::string, std::string> read_folder(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != ".lock") files[entry.path().filename().string()] = zarnu::testing::read_text(entry.path());
    return files;
}

void restore_folder(const fs::path& folder, const std::map<std::string, std::string>& files) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    for (const auto& [name, bytes] : files) zarnu::atomic_write(folder / name, bytes);
}

void lookup_every_role(zarnu::TufClient& client, const BenchRepository& repository) {
    for (const std::string& path : repository.lookups) benchmark::DoNotOptimize(client.target(path));
}

enum class Variant { cold, unchanged, new_top_level };

// The trust folder a variant starts from.
struct Start {
    std::map<std::string, std::string> trust;
    std::map<std::string, std::string> served;  // answers to put in place for the variant
};

Start start_of(BenchRepository& repository, Variant variant, const fs::path& scratch) {
    Start start;
    start.trust = {{"root.json", repository.root_text}};
    for (const auto& [name, bytes] : repository.files) start.served[name] = bytes;
    if (variant == Variant::cold) return start;
    // A client that has looked up every role once.
    restore_folder(scratch, start.trust);
    {
        for (const auto& [name, bytes] : start.served) repository.transport->answer(name, 200, bytes);
        zarnu::TufClient client(scratch, *repository.transport, *repository.transport, limits(), clock());
        lookup_every_role(client, repository);
    }
    start.trust = read_folder(scratch);
    if (variant == Variant::new_top_level)
        for (const auto& [name, bytes] : repository.next_files) start.served[name] = bytes;
    return start;
}

void run_variant(BenchRepository& repository, const fs::path& trust) {
    zarnu::TufClient client(trust, *repository.transport, *repository.transport, limits(), clock());
    client.refresh();
    lookup_every_role(client, repository);
}

// The peak resident size of one run of the variant, in a child of its own.
double child_peak_mib(BenchRepository& repository, const fs::path& trust) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::uint64_t peak = 0;
        try {
            std::ofstream("/proc/self/clear_refs") << "5";
            run_variant(repository, trust);
            peak = zarnu::bench::status_kib("VmHWM");
        } catch (...) {
        }
        const ssize_t written = ::write(pipe_ends[1], &peak, sizeof peak);
        ::_exit(written == sizeof peak && peak > 0 ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::uint64_t peak = 0;
    const ssize_t got = ::read(pipe_ends[0], &peak, sizeof peak);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != sizeof peak || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child run failed");
    return static_cast<double>(peak) / 1024.0;
}

// Seconds that deriving the key ids of the top-level delegations takes once.
double key_id_seconds(BenchRepository& repository) {
    const nlohmann::json targets = nlohmann::json::parse(repository.files.at("1.targets.json"));
    const nlohmann::json& keys = targets.at("signed").at("delegations").at("keys");
    constexpr int rounds = 20;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) zarnu::verify_keys(keys);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / rounds;
}

void BM_Refresh(benchmark::State& state, const std::string& type, Variant variant) {
    BenchRepository& repository = repository_of(type);
    const fs::path trust = repository.folder / "trust";
    const Start start = start_of(repository, variant, trust);
    for (const auto& [name, bytes] : start.served) repository.transport->answer(name, 200, bytes);

    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        restore_folder(trust, start.trust);
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        run_variant(repository, trust);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    restore_folder(trust, start.trust);
    state.counters["peak_rss_MiB"] = child_peak_mib(repository, trust);
    // Every delegated role is verified once per variant, each time with the
    // key ids of the whole delegations object re-derived.
    const double per_run = seconds / static_cast<double>(state.iterations());
    state.counters["keyid_share"] = key_id_seconds(repository) * role_count / per_run;
    state.counters["roles"] = role_count;
}

// One delegated role and its authority as the client verifies them.
struct RoleUnderTest {
    nlohmann::json document;
    nlohmann::json keys;
    nlohmann::json authority;
    std::string message;
};

RoleUnderTest role_under_test(const std::string& type) {
    BenchRepository& repository = repository_of(type);
    RoleUnderTest role;
    role.document = nlohmann::json::parse(repository.files.at("1." + role_name(0) + ".json"));
    const nlohmann::json targets = nlohmann::json::parse(repository.files.at("1.targets.json"));
    role.keys = targets.at("signed").at("delegations").at("keys");
    role.authority = targets.at("signed").at("delegations").at("roles").at(0);
    role.message = zarnu::canonical_json(role.document.at("signed"));
    return role;
}

void BM_VerifyRole(benchmark::State& state, const std::string& type) {
    const RoleUnderTest role = role_under_test(type);
    for (auto _ : state) zarnu::verify_threshold(role.document, role.keys, role.authority);
    state.counters["verifications_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["message_bytes"] = static_cast<double>(role.message.size());
}

void BM_VerifySignature(benchmark::State& state, const std::string& type) {
    const RoleUnderTest role = role_under_test(type);
    const nlohmann::json& signature = role.document.at("signatures").at(0);
    const nlohmann::json& key = role.keys.at(signature.at("keyid").get<std::string>());
    const std::string sig = signature.at("sig");
    for (auto _ : state)
        if (!zarnu::verify_signature(key, role.message, sig)) state.SkipWithError("signature did not verify");
    state.counters["verifications_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The key decoded once, the way the library takes it for each type.
std::unique_ptr<EVP_PKEY, KeyFree> raw_key(const nlohmann::json& record) {
    const std::string text = record.at("keyval").at("public");
    if (record.at("keytype") == "ed25519") {
        const std::vector<std::uint8_t> raw = zarnu::unhex(text, 64);
        return std::unique_ptr<EVP_PKEY, KeyFree>(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    }
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

void BM_RawEvpVerify(benchmark::State& state, const std::string& type) {
    const RoleUnderTest role = role_under_test(type);
    const nlohmann::json& signature = role.document.at("signatures").at(0);
    const nlohmann::json& record = role.keys.at(signature.at("keyid").get<std::string>());
    const std::vector<std::uint8_t> sig = zarnu::unhex(signature.at("sig").get<std::string>(), 16384);
    const auto key = raw_key(record);
    const std::string keytype = record.at("keytype");
    const EVP_MD* md = keytype == "ecdsa" || keytype == "rsa" ? EVP_sha256() : nullptr;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        std::string message = role.message;
        if (keytype == "ml-dsa") {
            unsigned char sha512[64];
            EVP_Digest(role.message.data(), role.message.size(), sha512, nullptr, EVP_sha512(), nullptr);
            message = std::string("tuf\x01", 4) + std::string(reinterpret_cast<char*>(sha512), 64);
        }
        EVP_PKEY_CTX* key_context = nullptr;
        EVP_DigestVerifyInit(context, &key_context, md, nullptr, key.get());
        if (keytype == "rsa") {
            EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, md);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 32);
        }
        if (EVP_DigestVerify(context, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) != 1)
            state.SkipWithError("signature did not verify");
    }
    EVP_MD_CTX_free(context);
    state.counters["verifications_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct ManySigners {
    nlohmann::json document;
    nlohmann::json keys;
    nlohmann::json authority;
};

const ManySigners& many_signers(int count) {
    static std::map<int, ManySigners> made;
    if (const auto found = made.find(count); found != made.end()) return found->second;
    const auto key_name = [](int index) { return "bench-many-" + std::to_string(index); };
    std::map<std::string, std::string> wanted;
    for (int i = 0; i < count; ++i) wanted[key_name(i)] = "ecdsa-p256";
    TufSigner::shared().make_keys(wanted);
    ManySigners role;
    role.keys = nlohmann::json::object();
    nlohmann::json ids = nlohmann::json::array();
    nlohmann::json signers = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const auto& key = TufSigner::shared().key(key_name(i), "ecdsa-p256");
        role.keys[key.keyid] = key.record;
        ids.push_back(key.keyid);
        signers.push_back(key_name(i));
    }
    role.authority = {{"keyids", ids}, {"threshold", 1}};
    zarnu::testing::TempDir folder;
    const fs::path file = folder / "many.json";
    const nlohmann::json body = {{"_type", "targets"}, {"version", 1}, {"signers", count}};
    TufSigner::shared().sign({zarnu::testing::TufDocument{file, body, signers}});
    role.document = nlohmann::json::parse(zarnu::testing::read_text(file));
    return made.emplace(count, std::move(role)).first->second;
}

void BM_ManySigners(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const ManySigners& role = many_signers(count);
    for (auto _ : state) zarnu::verify_threshold(role.document, role.keys, role.authority);
    state.counters["signatures_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
    state.SetComplexityN(count);
}

int register_benchmarks() {
    for (const char* type : key_types) {
        const std::string t = type;
        for (const auto& [label, variant] : {std::pair{"cold", Variant::cold}, std::pair{"unchanged", Variant::unchanged},
                                             std::pair{"new_top_level", Variant::new_top_level}}) {
            benchmark::RegisterBenchmark(("BM_Refresh/" + t + "/" + label).c_str(), BM_Refresh, t, variant)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("BM_VerifyRole/" + t).c_str(), BM_VerifyRole, t)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_VerifySignature/" + t).c_str(), BM_VerifySignature, t)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_RawEvpVerify/" + t).c_str(), BM_RawEvpVerify, t)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("BM_ManySigners/ecdsa-p256", BM_ManySigners)
        ->Arg(100)
        ->Arg(200)
        ->Arg(400)
        ->Arg(800)
        ->Arg(1600)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oN);
    return 0;
}

const int registered = register_benchmarks();

}  // namespace
