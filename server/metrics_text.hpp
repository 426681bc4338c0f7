#pragma once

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
};

// The snapshot in the Prometheus text exposition format, version 0.0.4:
// every name starts with "gocl_"; no room or name ever appears.
std::string metricsText(const MetricsSnapshot& snapshot);

}  // namespace gocl::server
