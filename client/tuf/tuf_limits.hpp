#pragma once

// Every bound the repository client puts on what it reads, in bytes and
// counts. Whoever builds a client may choose the five fields; their defaults
// are what a launcher needs. The static members hold for every client alike:
// the first root is installed and documents are shaped where no client's
// choice reaches.

#include <cstdint>

namespace zarnu {

struct TufLimits {
    // As large as the first root may be, so the root a repository starts
    // with can always be replaced by one of its own size.
    std::uint64_t root_bytes = initial_root_bytes;
    // A timestamp names one snapshot and takes a few hundred bytes; the bound
    // ends an endless reply early.
    std::uint64_t timestamp_bytes = 65536;
    // Every other role, fetched or cached; a repository with many games
    // needs its targets role large.
    std::uint64_t metadata_bytes = 4194304;
    // Newer roots one refresh may accept; 0 turns the root update off, and
    // the rest of a longer chain waits for the next refresh.
    std::uint64_t root_updates = 8;
    // Roles one lookup may visit, "targets" included; it bounds the fetches
    // and the depth of the delegation walk.
    std::uint64_t visited_roles = 32;
    // Bytes a resumable download writes between two durable checkpoints of
    // its marker: what an interruption may cost again, against a flush and
    // a marker write per interval.
    std::uint64_t checkpoint_bytes = 8388608;

    // The cached root.json is parsed under this ceiling, which no caller's
    // `root_bytes` lifts.
    static constexpr std::uint64_t cached_root_parse_bytes = 4194304;
    // The first root an installer hands over, before any client exists.
    static constexpr std::uint64_t initial_root_bytes = 524288;
    // A role name becomes a request path and a cache file name, top-level
    // and delegated roles alike.
    static constexpr std::uint64_t max_role_name_bytes = 4096;
};

}  // namespace zarnu
