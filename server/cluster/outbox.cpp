/*
 * Moves each message between two queues: held until it may go out, then unconfirmed until it is
 * shown carried out, and back to held when it must be sent again. Both queues run oldest first,
 * and each byte total must change with its queue, since the limit is checked against the totals.
 * Sequence counts are per room, while indexes run across the whole node.
 */
#include "outbox.hpp"

#include <algorithm>
#include <utility>

#include "envelope.hpp"

namespace gocl::server::cluster {

bool Outbox::hold(const std::string& roomId, std::string_view text, std::optional<ClientId> speaker,
                  std::uint64_t accepted) {
    if (heldBytes_ + text.size() > limit_) {
        skip(roomId);
        return false;
    }
    heldBytes_ += text.size();
    held_.push_back({.roomId = roomId,
                     .text = std::string(text),
                     .speaker = speaker,
                     .sequence = std::nullopt,
                     .accepted = accepted});
    return true;
}

void Outbox::release(const std::function<bool(Message&)>& send) {
    // Swapped out first, so that a refused message goes back in its old order and is not offered
    // twice in one pass.
    std::deque<Message> offered;
    offered.swap(held_);
    heldBytes_ = 0;
    for (Message& message : offered) {
        if (send(message)) continue;
        // Past the bound too: it was taken once already.
        heldBytes_ += message.text.size();
        held_.push_back(std::move(message));
    }
}

std::uint64_t Outbox::nextSequence(const std::string& roomId) {
    auto found = sequences_.find(roomId);
    // The first run starts at 1 << 32, so its counts go 4294967296, 4294967297; the next run, for
    // whichever room, starts at 2 << 32.
    if (found == sequences_.end()) found = sequences_.emplace(roomId, ++runs_ << runShift).first;
    return found->second++;
}

std::uint64_t Outbox::sent(const std::string& roomId, std::string_view text, std::optional<ClientId> speaker,
                           std::uint64_t sequence, std::uint64_t accepted) {
    unconfirmed_.push_back({.roomId = roomId,
                            .text = std::string(text),
                            .speaker = speaker,
                            .sequence = sequence,
                            .index = ++published_,
                            .accepted = accepted});
    unconfirmedBytes_ += text.size();
    // At most once, then: their loss, if any, is told by the other nodes.
    while (unconfirmedBytes_ > limit_) {
        // A text larger than the limit by itself goes too, which empties the queue and ends the
        // loop.
        unconfirmedBytes_ -= unconfirmed_.front().text.size();
        unconfirmed_.pop_front();
    }
    return published_;
}

void Outbox::confirmedUpTo(std::uint64_t index) {
    while (!unconfirmed_.empty() && unconfirmed_.front().index <= index) {
        unconfirmedBytes_ -= unconfirmed_.front().text.size();
        unconfirmed_.pop_front();
    }
}

void Outbox::carriedOut(std::uint64_t index) {
    // The binary search needs ascending indexes, which appending with ++published_ gives.
    const auto sent = std::ranges::lower_bound(unconfirmed_, index, {}, &Message::index);
    if (sent == unconfirmed_.end() || sent->index != index) return;  // sent again since
    sent->carriedOut = true;
    // Answers may come out of order: with 5 and 6 waiting, an answer for 6 only marks it, and the
    // answer for 5 then removes both. Until then 6 still counts in the bytes.
    while (!unconfirmed_.empty() && unconfirmed_.front().carriedOut) {
        unconfirmedBytes_ -= unconfirmed_.front().text.size();
        unconfirmed_.pop_front();
    }
}

void Outbox::sendAgain() {
    // Walked newest first, each pushed to the front: unconfirmed 1, 2 and held 3 become held 1, 2,
    // 3.
    for (auto sent = unconfirmed_.rbegin(); sent != unconfirmed_.rend(); ++sent) {
        heldBytes_ += sent->text.size();
        held_.push_front(std::move(*sent));
    }
    unconfirmed_.clear();
    unconfirmedBytes_ = 0;
}

void Outbox::dropHeld(const std::string& roomId, ClientId speaker) {
    std::erase_if(held_, [&](const Message& held) {
        // A message without a speaker, such as a join or a leave, never matches.
        const bool drop = held.roomId == roomId && held.speaker == speaker;
        if (drop) heldBytes_ -= held.text.size();
        return drop;
    });
}

Outbox::Waiting Outbox::waiting() const {
    const auto waited = [this](const Message& message) {
        // One marked carried out may still sit behind an older unanswered one; it must not keep a
        // settle waiting.
        return message.accepted <= settleUpTo_ && !message.carriedOut;
    };
    return {.held = std::ranges::any_of(held_, waited), .unconfirmed = std::ranges::any_of(unconfirmed_, waited)};
}

std::map<std::string, std::size_t> Outbox::unsent(bool withUnconfirmed) const {
    std::map<std::string, std::size_t> lines;
    for (const auto* waiting : {&held_, &unconfirmed_}) {
        if (waiting == &unconfirmed_ && !withUnconfirmed) continue;
        for (const Message& message : *waiting) {
            if (message.speaker && !message.carriedOut) ++lines[message.roomId];
        }
    }
    return lines;
}

}  // namespace gocl::server::cluster
