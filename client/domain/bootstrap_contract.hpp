#pragma once

#include <cstdint>

#include "domain/snapshot_manifest.hpp"

namespace zarnu {

// Whether a parsed bootstrap snapshot is a bootstrap release contract
// ("zarnu-bootstrap-release") this core can install and run: its stable entry
// point, the platform's optional helpers in their fixed places and no other
// executable. Judges the platform the manifest names, not the running one.
void validate_bootstrap_contract(const SnapshotManifest& manifest);

// The largest bootstrap descriptor this core reads or parses, in bytes: the
// one a package carries, the installed one, and an update's, pending or offered.
inline constexpr std::uint64_t bootstrap_descriptor_limit = 524288;

}  // namespace zarnu
