/*
 * Checks that `Scripts` moves the Redis keys and channels named in its Lua scripts from the
 * `gocl:` prefix to that of a given namespace, first on a sample line and then on the scripts it
 * holds.
 */
#include <gtest/gtest.h>

#include "cluster/redis_scripts.hpp"

namespace gocl::server::cluster::scripts {
namespace {

TEST(RedisScripts, EveryKeyAndChannelMovesIntoTheNamespace) {
    EXPECT_EQ(Scripts::inNamespace("redis.call('DEL', 'gocl:node:' .. node, 'gocl:purged:' .. node)", "team"),
              "redis.call('DEL', 'team:node:' .. node, 'team:purged:' .. node)");
    const Scripts moved("team");
    for (const std::string* script : {&moved.heartbeat, &moved.reset, &moved.registerRoom, &moved.enter, &moved.claim,
                                      &moved.leave, &moved.publish, &moved.lateLeave}) {
        EXPECT_EQ(script->find("gocl:"), std::string::npos) << *script;
        // The quote ties the prefix to the start of a Lua string. This also keeps an empty script
        // from passing, since the check above would accept one.
        EXPECT_NE(script->find("'team:"), std::string::npos) << *script;
    }
    // The default namespace leaves the scripts as written.
    EXPECT_EQ(Scripts("gocl").heartbeat, heartbeat);
}

}  // namespace
}  // namespace gocl::server::cluster::scripts
