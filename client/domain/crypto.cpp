/*
 * Hashes memory, files and incremental data through OpenSSL, and also decodes hexadecimal text,
 * makes random identifiers and prepares the library for the process. The hashing paths choose
 * their algorithm by the same name lookup and return the digest as hexadecimal text. File hashing
 * streams through a fixed buffer, so memory use does not grow with the file, and its progress
 * callback can cancel the work. Library failures surface as errors with the code "crypto_failure".
 */
#include "domain/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <mutex>

#include "domain/error.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace {

// Names match exactly, so "SHA256" is refused. The returned methods belong to OpenSSL and are not
// freed.
const EVP_MD* algorithm(std::string_view name) {
    if (name == "sha256") return EVP_sha256();
    if (name == "sha512") return EVP_sha512();
    throw Error("unsupported_hash", "Only SHA-256 and SHA-512 hashes are supported");
}

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Only the first `length` bytes of the buffer are the digest: 32 for SHA-256, 64 for SHA-512.
// Finalising uses up the context, so it cannot take more data afterwards.
std::string finish(EVP_MD_CTX* context, const char* failure) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context, value.data(), &length) == 1, "crypto_failure", failure);
    return hex(std::span(value.data(), length));
}

std::once_flag runtime_once;

// The loader takes any libcrypto.so.3, and an older one lacks algorithms the
// repositories sign with (ML-DSA): their signatures would fail for no reason
// a user could see. The library this build was made with is the oldest
// accepted.
void require_built_openssl() {
    // The function reports the library loaded at run time, the macro the headers used at build
    // time. Both encode the version so that a newer release compares as the larger number.
    require(OpenSSL_version_num() >= OPENSSL_VERSION_NUMBER, "crypto_failure",
            std::string("Zarnu needs OpenSSL ") + OPENSSL_VERSION_STR + " or newer, but this process loaded OpenSSL " +
                OpenSSL_version(OPENSSL_VERSION_STRING));
}

}  // namespace

void initialize_client_runtime() {
    // An exception leaves the flag unset, so a later call tries again.
    std::call_once(runtime_once, [] {
        require_built_openssl();
        // Keeps OpenSSL from reading its configuration file during this set-up. It should run
        // before other OpenSSL work, which could otherwise initialise the library with its
        // defaults.
        require(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1, "crypto_failure",
                "Cannot initialize native cryptography");
    });
}

// The limit counts characters, not decoded bytes: 64 allows 32 bytes. Empty text gives an empty
// result.
std::vector<std::uint8_t> unhex(std::string_view text, std::uint64_t max_text_length) {
    require(text.size() % 2 == 0 && text.size() <= max_text_length, "invalid_hex", "Invalid hexadecimal data");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw Error("invalid_hex", "Invalid hexadecimal character");
    };
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int high = nibble(text[2 * i]);
        int low = nibble(text[2 * i + 1]);
        // The first digit is the high half: "4f" gives 4 and 15, so 4 * 16 + 15 = 79.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::string digest(std::string_view data, std::string_view algorithm_name) {
    const EVP_MD* method = algorithm(algorithm_name);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    require(EVP_Digest(data.data(), data.size(), value.data(), &length, method, nullptr) == 1, "crypto_failure",
            "Could not hash content");
    return hex(std::span(value.data(), length));
}

std::string digest_file(const std::filesystem::path& path, std::string_view algorithm_name) {
    // With an empty callback the file size is not queried and no growth bound applies.
    return digest_file_progress(path, algorithm_name, {});
}

std::string digest_file_progress(const std::filesystem::path& path, std::string_view algorithm_name,
                                 const ProgressCallback& progress) {
    std::ifstream input(path, std::ios::binary);
    require(input.good(), "file_read", "Could not open file for verification: " + path_utf8(path));

    Context context(EVP_MD_CTX_new());
    const EVP_MD* method = algorithm(algorithm_name);
    require(context && EVP_DigestInit_ex(context.get(), method, nullptr) == 1, "crypto_failure",
            "Could not initialize file hash");

    std::vector<char> buffer(65536);
    // The size is taken once, before reading, and becomes the bound that the loop checks against.
    std::uint64_t total = progress ? std::filesystem::file_size(path) : 0;
    std::uint64_t done = 0;
    auto report = [&] {
        if (progress && !progress(done, total)) throw Error("cancelled", "File verification cancelled");
    };
    // Reports zero bytes first, so a caller can cancel before anything is read.
    report();
    while (!input.bad() && !input.fail()) {
        // A short last read sets the fail bit but still delivers its bytes, so they are hashed
        // before the loop condition is tested again. A 100000-byte file gives 65536 bytes, then
        // 34464, and stops.
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto count = static_cast<std::size_t>(input.gcount());
        require(EVP_DigestUpdate(context.get(), buffer.data(), count) == 1, "crypto_failure", "Could not hash file");
        done += count;
        // Only a caller that watches progress promised a bound; without one the
        // file is hashed as it is.
        require(!progress || done <= total, "content_mismatch", "File grew beyond its verification bound");
        report();
    }
    // The loop ends on a read error as well as at the end of the file; only the end-of-file bit
    // shows that everything was read.
    require(input.eof(), "file_read", "Error reading file during verification");
    return finish(context.get(), "Could not finish file hash");
}

// Sixteen random bytes become 32 hexadecimal characters.
std::string random_id() {
    std::array<std::uint8_t, 16> bytes{};
    require(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1, "crypto_failure",
            "Could not create random identifier");
    return hex(bytes);
}

struct DigestState::Impl {
    Context context;
};

DigestState::DigestState(std::string_view algorithm_name) : impl_(std::make_unique<Impl>()) {
    // The context is owned before the checks that follow, so a throw from this constructor still
    // frees it.
    impl_->context.reset(EVP_MD_CTX_new());
    require(impl_->context != nullptr, "crypto_failure", "Cannot initialize incremental target hash");
    const EVP_MD* method = algorithm(algorithm_name);
    require(EVP_DigestInit_ex(impl_->context.get(), method, nullptr) == 1, "crypto_failure",
            "Cannot initialize incremental target hash");
}

// Defined here because Impl is a complete type only in this source file, and destroying the
// pointer needs that.
DigestState::~DigestState() = default;

// Pieces are hashed as one stream: "ab" then "c" gives the digest of "abc".
void DigestState::update(std::string_view data) {
    require(EVP_DigestUpdate(impl_->context.get(), data.data(), data.size()) == 1, "crypto_failure",
            "Cannot update target hash");
}

std::string DigestState::value() const {
    // Finalising a copy keeps the running state open for more data.
    Context copy(EVP_MD_CTX_new());
    // The copy carries everything hashed so far, so value can be called repeatedly and between
    // updates.
    require(copy && EVP_MD_CTX_copy_ex(copy.get(), impl_->context.get()) == 1, "crypto_failure",
            "Cannot snapshot incremental target hash");
    return finish(copy.get(), "Cannot snapshot incremental target hash");
}

}  // namespace zarnu
