#include "hub.hpp"

#include <algorithm>

namespace gocl::server {

Hub::Hub(asio::io_context& loop, const Settings& settings) : loop_(loop), settings_(settings) {}

void Hub::add(const std::shared_ptr<Session>& session) { sessions_.emplace(session->id(), session); }

std::string Hub::enter(ClientId client, const std::string& roomId) {
    const Rooms::Entry entry = rooms_.enter(client, roomId);
    if (entry.created) return "c";
    return "j" + std::to_string(entry.members);
}

bool Hub::claim(ClientId client, std::string_view name) { return rooms_.claim(client, name) == Rooms::Claim::claimed; }

void Hub::announceJoin(ClientId client) {
    tell(rooms_.roommates(client), "* " + *rooms_.nameOf(client) + " joined the room");
}

void Hub::say(ClientId talker, std::string_view chunk) {
    const std::string* name = rooms_.nameOf(talker);
    if (name == nullptr) return;
    std::string message;
    message.reserve(name->size() + 2 + chunk.size());
    message.append(*name).append(": ").append(chunk);
    tell(rooms_.roommates(talker), message);
}

void Hub::tell(const std::vector<ClientId>& members, std::string_view message) {
    for (const ClientId member : members) {
        const auto found = sessions_.find(member);
        if (found != sessions_.end()) found->second->deliver(message);
    }
}

Hub::Pace* Hub::paceOf(ClientId member) {
    const std::string* roomId = rooms_.roomOf(member);
    return roomId == nullptr ? nullptr : &paces_[*roomId];
}

bool Hub::mayTalk(ClientId talker) {
    const std::string* roomId = rooms_.roomOf(talker);
    if (roomId == nullptr) return true;
    const auto pace = paces_.find(*roomId);
    if (pace == paces_.end() || pace->second.membersBehind == 0) return true;
    pace->second.heldTalkers.push_back(talker);
    return false;
}

void Hub::memberFellBehind(ClientId member) {
    if (Pace* pace = paceOf(member)) ++pace->membersBehind;
}

void Hub::memberCaughtUp(ClientId member) {
    const std::string* roomId = rooms_.roomOf(member);
    if (roomId == nullptr) return;
    const auto pace = paces_.find(*roomId);
    if (pace == paces_.end() || pace->second.membersBehind == 0) return;
    if (--pace->second.membersBehind > 0) return;
    // Only this room talks again; every other room keeps its own pace.
    std::vector<ClientId> held;
    held.swap(pace->second.heldTalkers);
    paces_.erase(pace);
    for (const ClientId talker : held) {
        const auto found = sessions_.find(talker);
        if (found != sessions_.end()) found->second->resumeReading();
    }
}

void Hub::forgetLater(ClientId client) {
    asio::post(loop_, [this, client] { forget(client); });
}

void Hub::forget(ClientId client) {
    const auto found = sessions_.find(client);
    if (found == sessions_.end()) return;
    const std::shared_ptr<Session> session = found->second;
    sessions_.erase(found);
    if (const std::string* roomId = rooms_.roomOf(client)) {
        const auto pace = paces_.find(*roomId);
        if (pace != paces_.end()) std::erase(pace->second.heldTalkers, client);
    }
    if (session->isOverHighWater()) memberCaughtUp(client);  // it holds its room back no more

    const std::string* name = rooms_.nameOf(client);
    const std::string notice = name != nullptr ? "* " + *name + " left the room" : std::string();
    const std::vector<ClientId> others = rooms_.roommates(client);
    rooms_.leave(client);
    if (!notice.empty()) tell(others, notice);
    if (onConnectionGone) onConnectionGone();
}

void Hub::dropOverdue(Session::Clock::time_point now) {
    std::vector<std::shared_ptr<Session>> overdue;
    for (const auto& [id, session] : sessions_) {
        if (session->isOverdue(now)) overdue.push_back(session);
    }
    for (const auto& session : overdue) session->close();
}

void Hub::closeAll() {
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) all.push_back(session);
    for (const auto& session : all) session->close();
}

}  // namespace gocl::server
