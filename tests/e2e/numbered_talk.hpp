#pragma once

// Chat that shows loss, repeats and order: a member says numbered lines on a
// thread of its own while the test breaks something under it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_peers.hpp"

namespace e2e {

using namespace std::chrono_literals;

// The numbers of the "<N>" pieces heard, in order; a talker's sends may
// arrive joined into one message.
inline std::vector<int> numbersHeard(const std::string& heard) {
    std::vector<int> numbers;
    for (std::size_t at = 0; (at = heard.find('<', at)) != std::string::npos; ++at) {
        numbers.push_back(std::atoi(heard.c_str() + at + 1));
    }
    return numbers;
}

// Says "<0>", "<1>", ... one every 20 ms on a thread of its own, until
// `count` are said; joined at the latest when it goes.
class NumberedTalker {
public:
    NumberedTalker(Listener& member, int count)
        : thread_([this, &member, count] {
              for (int line = 0; line < count; ++line) {
                  member.say("<" + std::to_string(line) + ">");
                  said_ = line + 1;
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~NumberedTalker() { finish(); }
    NumberedTalker(const NumberedTalker&) = delete;
    NumberedTalker& operator=(const NumberedTalker&) = delete;

    bool waitUntilSaid(int count) const {
        const auto deadline = Clock::now() + 30s;
        while (said_ < count && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return said_ >= count;
    }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<int> said_{0};
    std::thread thread_;
};

inline std::vector<int> oneTo(int count) {
    std::vector<int> numbers(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) numbers[static_cast<std::size_t>(n)] = n;
    return numbers;
}

// Tries a newcomer every 200 ms until the node answers it a room's count;
// returns the answer, and how long it took.
inline std::pair<std::string, Clock::duration> firstServedNewcomer(const ServerProcess& node, char room, Peer& newcomer,
                                                                   Clock::time_point since) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        newcomer = connectTo(node.address());
        newcomer.send(std::string(128, room));
        const std::string answer = newcomer.receiveSome(16);
        if (!answer.empty()) return {answer, Clock::now() - since};
        std::this_thread::sleep_for(200ms);
    }
    return {"", Clock::now() - since};
}

// Ends the talk with one more line; bo must have heard every numbered line
// once, in order, and no notice of a loss.
inline void expectEveryLineOnceInOrder(NumberedTalker& talker, Listener& amy, Listener& bo, int count) {
    talker.finish();
    amy.say("after;");
    if (!bo.waitToHear("amy: after;")) {
        ADD_FAILURE() << "the last line never arrived: " << bo.heard();
        return;
    }
    const std::string heard = bo.heard();
    EXPECT_EQ(numbersHeard(heard), oneTo(count)) << heard;
    EXPECT_EQ(heard.find("never arrived"), std::string::npos) << heard;
}

}  // namespace e2e
