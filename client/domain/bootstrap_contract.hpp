#pragma once

#include "domain/snapshot_manifest.hpp"

namespace zarnu {

// Whether a parsed bootstrap snapshot is a bootstrap release contract
// ("zarnu-bootstrap-release") this core can install and run: its stable entry
// point, the platform's optional helpers in their fixed places and no other
// executable. Judges the platform the manifest names, not the running one.
void validate_bootstrap_contract(const SnapshotManifest& manifest);

}  // namespace zarnu
