/*
 * Refuses every attempt to join a cluster, giving the reason and no directory.
 */
#include "cluster.hpp"

namespace gocl::server::cluster {

std::unique_ptr<Directory> joinCluster(asio::io_context&, const RedisSettings&, std::string& error) {
    error = "this build of gocl-server cannot join a cluster";
    return nullptr;
}

}  // namespace gocl::server::cluster
