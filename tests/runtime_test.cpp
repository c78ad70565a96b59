#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <curl/curl.h>

#include <fstream>
#include <set>
#include <thread>

#include "domain/crypto.hpp"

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

}  // namespace
}  // namespace zarnu
