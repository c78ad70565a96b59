#pragma once

// What the store's candidate start and the running launcher's runtime share:
// the interface names, the startup variables and the lease acknowledgement.
// Internal to the launcher source.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/data_folder/launcher_manifest.hpp"

namespace zarnu {

// The startup variables: a set nonce marks a process as a pending candidate.
inline constexpr char startup_nonce_variable[] = "ZARNU_LAUNCHER_HEALTH_NONCE";
inline constexpr char startup_manifest_variable[] = "ZARNU_LAUNCHER_MANIFEST";
inline constexpr char startup_build_variable[] = "ZARNU_LAUNCHER_BUILD";
inline constexpr char startup_interface_variable[] = "ZARNU_LAUNCHER_INTERFACE";
inline constexpr char startup_data_root_variable[] = "ZARNU_LAUNCHER_DATA_ROOT";

// Accepts exactly "cli" or "gui"; else "launcher_interface".
void interface_shape(std::string_view interface);

// The lease acknowledgement a candidate writes once it holds both leases:
// its health record without the interrupt flag and "health_abi", with the
// descriptor's "runtime_lease_abi" and "state" "leased".
nlohmann::json lease_document(const LauncherManifest& manifest, const nlohmann::json& attempt, std::uint64_t pid,
                              std::string_view interface);

}  // namespace zarnu
