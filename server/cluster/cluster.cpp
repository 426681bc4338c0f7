/*
 * Turns Redis settings into the directory of a cluster. Passwords and the TLS context are prepared
 * before any connection is tried, and whichever step fails fills `error` and ends the start with
 * null. A Redis that cannot be reached yet is only a warning when the directory can go on trying,
 * and the directory is still handed back.
 */
#include "cluster.hpp"

#include <asio/ssl/context.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "../log.hpp"
#include "redis_directory.hpp"

namespace gocl::server::cluster {
namespace {

// The password is the file's first line, so that an editor's final line
// feed is not part of it.
std::optional<std::string> readPassword(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the Redis password file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string password;
    std::getline(file, password);
    // With Windows line ends, getline leaves a carriage return: `abc\r\n` must give `abc`, or the
    // password would carry a stray byte.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // An empty file or a blank first line is an error, not a login without a password.
    if (password.empty()) {
        error = "the Redis password file " + path + " holds no password";
        return std::nullopt;
    }
    return password;
}

// Redis's certificate must name its host and come from `caFile`'s
// authority, or from the system's.
std::shared_ptr<asio::ssl::context> tlsFor(const RedisSettings& redis, std::string& error) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // Passing `failure` makes both calls below report through it instead of throwing.
    std::error_code failure;
    if (redis.caFile.empty()) {
        context->set_default_verify_paths(failure);
    } else {
        context->load_verify_file(redis.caFile, failure);
    }
    if (failure) {
        error = "cannot use the certificate authority " + (redis.caFile.empty() ? "of the system" : redis.caFile) +
                ": " + failure.message();
        return nullptr;
    }
    return context;
}

}  // namespace

std::unique_ptr<Directory> joinCluster(asio::io_context& loop, const RedisSettings& redis, std::string& error) {
    // Filled by position, so the order must follow RedisTarget's fields; the two `{}` and the null
    // stand for the passwords and the TLS context, set below only when configured.
    RedisTarget target{redis.host,      redis.port,        {}, redis.user,         nullptr,
                       redis.sentinels, redis.primaryName, {}, redis.clusterSeeds, redis.timings};
    if (!redis.passwordFile.empty()) {
        const auto password = readPassword(redis.passwordFile, error);
        if (!password) return nullptr;
        target.password = *password;
    }
    if (!redis.sentinelPasswordFile.empty()) {
        const auto password = readPassword(redis.sentinelPasswordFile, error);
        if (!password) return nullptr;
        target.sentinelPassword = *password;
    }
    if (redis.tls) {
        target.tls = tlsFor(redis, error);
        if (!target.tls) return nullptr;
    }
    auto directory = std::make_unique<RedisDirectory>(loop, target, redis.keyNamespace);
    std::string why;
    std::string notYet;
    // False is final, with the reason in `why`; true with `notYet` filled means the directory
    // stands but Redis was not reached.
    if (!directory->connectAtStart(why, notYet)) {
        error = "cannot reach Redis " + directory->whereRedisIs() + ": " + why;
        return nullptr;
    }
    if (!notYet.empty()) {
        warn("cannot reach Redis " + directory->whereRedisIs() + " yet: " + notYet +
             "; trying again, and refusing joins until it answers");
    }
    return directory;
}

}  // namespace gocl::server::cluster
