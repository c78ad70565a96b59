/*
 * Asks a fresh curl handle for its default certificate file and folder.
 */
#include "host/system_trust.hpp"

#include <curl/curl.h>

#include <memory>

#include "domain/error.hpp"

namespace zarnu::host {

TrustLocations system_trust_locations() {
    // The handle is released on every way out, including a throw from require.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    require(handle != nullptr, "ca_bundle", "Cannot use the operating system's certificate trust");
    char* file = nullptr;
    char* folder = nullptr;
    require(curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &file) == CURLE_OK &&
                curl_easy_getinfo(handle.get(), CURLINFO_CAPATH, &folder) == CURLE_OK,
            "ca_bundle", "Cannot use the operating system's certificate trust");
    // The strings are copied before the handle goes; a null pointer becomes an empty string, as
    // std::string cannot be built from null.
    return {file != nullptr ? file : "", folder != nullptr ? folder : ""};
}

}  // namespace zarnu::host
