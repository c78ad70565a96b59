#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "domain/crypto.hpp"
#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

// The process must run exactly one OpenSSL, ours: the system libcurl asks for
// libssl.so.3 and would otherwise pull in the distribution's older copy.
TEST(Runtime, OneOpenSslFromOurPrefix) {
    initialize_client_runtime();
    EXPECT_GE(OpenSSL_version_num(), 0x30500000UL) << OpenSSL_version(OPENSSL_VERSION);
    // Make libcurl load its TLS back end before the maps are read.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    std::string ssl_version = curl_version_info(CURLVERSION_NOW)->ssl_version;
    EXPECT_NE(ssl_version.find("OpenSSL/3.5"), std::string::npos) << ssl_version;

    std::set<std::string> ssl, crypto;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        std::string name = path.substr(path.rfind('/') + 1);
        if (name.rfind("libssl.so", 0) == 0) ssl.insert(path);
        if (name.rfind("libcrypto.so", 0) == 0) crypto.insert(path);
    }
    ASSERT_EQ(ssl.size(), 1u);
    ASSERT_EQ(crypto.size(), 1u);
    const std::string prefix = std::string(ZARNU_OPENSSL_ROOT) + "/lib/";
    EXPECT_EQ(ssl.begin()->rfind(prefix, 0), 0u) << *ssl.begin();
    EXPECT_EQ(crypto.begin()->rfind(prefix, 0), 0u) << *crypto.begin();
    curl_global_cleanup();
}

TEST(Runtime, InitializationIsSafeFromManyThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { initialize_client_runtime(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(digest("abc", "sha256").size(), 64u);
}

// A program that the loader gave an older libcrypto.so.3 than the one it was
// built with (here the distribution's, put first with LD_PRELOAD, as a
// search path into a folder the user cannot read ends up doing) refuses to
// start and names both versions, instead of failing later on an algorithm the
// old library lacks.
TEST(Runtime, RefusesAnOpenSslOlderThanTheBuilt) {
    const std::string system_crypto = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
    const std::string system_ssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
    ASSERT_TRUE(std::filesystem::exists(system_crypto) && std::filesystem::exists(system_ssl));
    testing::TempDir dir;
    // The sanitizer's runtime need not come first among the preloaded.
    std::string sanitizer = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS")) sanitizer += std::string(":") + options;
    testing::ProgramRun bootstrap(testing::helper_program("zarnu-bootstrap"), {"--cli", "self", "status"},
                                  {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(), sanitizer,
                                   "LD_PRELOAD=" + system_crypto + ":" + system_ssl},
                                  dir.path());
    EXPECT_EQ(bootstrap.wait(), 1) << bootstrap.standard_error();
    const std::regex refusal("Zarnu needs OpenSSL " + std::regex_replace(OPENSSL_VERSION_STR, std::regex("\\."), "\\.") +
                             " or newer, but this process loaded OpenSSL 3\\.[0-4]\\.[0-9]+\n");
    EXPECT_TRUE(std::regex_match(bootstrap.standard_error(), refusal)) << bootstrap.standard_error();
}

}  // namespace
}  // namespace zarnu
