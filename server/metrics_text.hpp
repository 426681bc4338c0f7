#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "counters.hpp"
#include "directory.hpp"
#include "hub.hpp"

namespace gocl::server {

// Everything the metrics show, read at one moment.
struct MetricsSnapshot {
    Counters counters;
    Hub::Gauges gauges;
    std::size_t connections = 0;
    bool draining = false;
    // Only for a node of a cluster.
    std::optional<Directory::Status> cluster;
    // What the process is and holds: its version and name rules, when it
    // started (seconds since 1970), the connections it takes at most (0: no
    // limit), the descriptors it holds and may hold where the system tells.
    std::string version;
    std::string nameRules;
    std::uint64_t startTime = 0;
    std::size_t connectionLimit = 0;
    std::optional<std::size_t> openDescriptors;
    std::optional<std::size_t> descriptorLimit;
    // With a TLS listener: when its certificate expires (seconds since 1970)
    // and whether the last reload took.
    struct Tls {
        std::optional<std::int64_t> certificateExpiry;
        bool lastReloadTook = true;
    };
    std::optional<Tls> tls;
};

// The snapshot in the Prometheus text exposition format, version 0.0.4:
// every name starts with "gocl_"; no room or name ever appears.
std::string metricsText(const MetricsSnapshot& snapshot);

}  // namespace gocl::server
