#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/hex_text.hpp"

namespace zarnu {

// Called with (work done, total); answering false stops the work at the next
// safe boundary with "cancelled".
using ProgressCallback = std::function<bool(std::uint64_t, std::uint64_t)>;

void initialize_client_runtime();

// Bytes as lower-case hexadecimal text.
using host::hex;
std::vector<std::uint8_t> unhex(std::string_view text, std::uint64_t max_text_length);

// Digest names are exactly "sha256" and "sha512"; values are lower-case hex.
std::string digest(std::string_view data, std::string_view algorithm_name);
std::string digest_file(const std::filesystem::path& path, std::string_view algorithm_name);
std::string digest_file_progress(const std::filesystem::path& path, std::string_view algorithm_name,
                                 const ProgressCallback& progress);

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string random_id();

// An incremental digest whose value can be read at any point without ending it.
class DigestState {
public:
    explicit DigestState(std::string_view algorithm_name);
    ~DigestState();
    DigestState(const DigestState&) = delete;
    DigestState& operator=(const DigestState&) = delete;

    void update(std::string_view data);
    std::string value() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu
