#pragma once

// What the cluster keeps in Redis, changed only by these scripts, each of
// which Redis runs as one step. Each names every key it touches, and they
// all share one slot, so that the keys may be spread over the shards of a
// Redis Cluster. A room's keys share the room's slot:
//   NS:{rROOM}:connections   node -> its connections in the room
//   NS:{rROOM}:names         name -> owner "NODE/CLIENT"
//   NS:{rROOM}:looks         what a held name looks like (lookOf) -> the
//                            name; an entry counts while its name is held
//   NS:{rROOM}:tokens        node -> the lowest generation the room still
//                            takes from it: the one it registered under, or
//                            past the one under which it was purged
//   NS:{rROOM}:backlog       the room's last counted messages
//   NS:{rROOM}:backlog-bytes the bytes of the messages in the backlog
//   NS:{rROOM}:chat          the room's shard channel
// The nodes' keys share one slot of their own:
//   NS:{nodes}:alive         node -> when it runs out (Redis's clock, ms)
//   NS:{nodes}:tokens        node -> its current generation
//   NS:{nodes}:rooms         "NODE" followed by a room: every room where the
//                            node may hold something, noted before it enters
//   NS:{nodes}:purged        node -> the generation under which it was taken
//                            for gone; it tells the node when it comes back
//   NS:{nodes}:purged-at     node -> when, so that the above is forgotten
//   NS:{nodes}:purging       node -> its generation, while its rooms are
//                            being cleared: any node finishes the work
//   NS:{nodes}:settling      the nodes' keys were lost while nodes were up
//   NS:{nodes}:announce      the nodes' shard channel: what the operator
//                            tells every member of every node
//
// A node's generation grows each time it registers. A room takes a command
// only under a generation at least the one it holds for the node, so what
// waited on a connection the node gave up, or what follows a purge, changes
// nothing there; registering a room again sets the node's part of it to
// what the node holds, whatever landed before.
//
// The scripts are the .lua files in lua/, each with what it takes and
// answers; the build embeds them without their comment lines (lua_scripts.hpp).
#include <initializer_list>
#include <string>
#include <string_view>

#include "lua_scripts.hpp"

namespace gocl::server::cluster::sharded {

// The node scripts take the seven node keys, in the order listed above.
inline constexpr int nodeKeyCount = 7;

// A script as Redis runs it: the shared functions it uses, then its own text.
inline std::string joined(std::initializer_list<std::string_view> parts) {
    std::string script;
    for (const std::string_view part : parts) script.append(part);
    return script;
}

inline const std::string enter = joined({lua::roomFence, lua::enter});
inline const std::string claim = joined({lua::roomFence, lua::roomLooks, lua::claim});
inline const std::string leave = joined({lua::roomFence, lua::roomLooks, lua::roomClosing, lua::leave});
inline const std::string registerRoom = joined({lua::roomFence, lua::roomLooks, lua::roomClosing, lua::registerRoom});
inline const std::string publish = joined({lua::roomFence, lua::publish});
inline const std::string lateLeave = joined({lua::roomFence, lua::lateLeave});
inline const std::string purgeRoom = joined({lua::roomFence, lua::roomLooks, lua::roomClosing, lua::purgeRoom});
inline const std::string noteRoom = joined({lua::nodeFunctions, lua::noteRoom});
inline const std::string noteRooms = joined({lua::nodeFunctions, lua::noteRooms});
inline const std::string forgetRoom = joined({lua::nodeFunctions, lua::forgetRoom});
inline const std::string reset = joined({lua::nodeFunctions, lua::reset});
inline const std::string heartbeat = joined({lua::nodeFunctions, lua::heartbeat});
inline const std::string finishPurge = joined({lua::nodeFunctions, lua::finishPurge});
inline const std::string announce = joined({lua::nodeFunctions, lua::announce});

}  // namespace gocl::server::cluster::sharded
