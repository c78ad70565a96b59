#pragma once

// The structure every repository document must have before anything in it is
// trusted. Shapes never look at the clock and verify no signature; key records
// met on the way are checked against their key ids.

#include <regex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

// The stable 1.x[.y] "spec_version" values this client reads, compiled once.
const std::regex& supported_spec();

// The rules of one metadata type ("root", "timestamp", "snapshot", "targets");
// a missing member or one of the wrong kind fails "invalid_metadata".
void shape(const nlohmann::json& document, std::string_view type);
void shape_body(const nlohmann::json& document, std::string_view type);

// An authority's key ids must all name keys of its delegator.
void authority_shape(const nlohmann::json& authority, const nlohmann::json& keys);

void hashes_shape(const nlohmann::json& hashes);

}  // namespace zarnu
