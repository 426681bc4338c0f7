#pragma once

#include <memory>
#include <string>

#include "asio_config.hpp"
#include <asio/io_context.hpp>
#include "directory.hpp"
#include "settings.hpp"

namespace gocl::server::cluster {

// The directory of the cluster that `redis` names, connected and ready; or
// null, with why, when Redis cannot be reached or this build has no cluster.
std::unique_ptr<Directory> joinCluster(asio::io_context& loop, const RedisSettings& redis, std::string& error);

}  // namespace gocl::server::cluster
