/*
 * Carries out an operator's request lines: lists and removes connections, announces, closes rooms,
 * reloads and keeps bans. Requests enter at ask, which takes the cluster-wide announcement aside,
 * since its outcome arrives through a callback, and passes the rest to answer, which picks a
 * handler by verb and replies at once. Handlers check their arguments first, then act on the hub,
 * the ban list or the server, log what was done and return text or JSON as the request wants.
 * Refusals are returned as error answers and logged in one place, logRefusal. Listing and closing
 * rooms share one digest key, so a digest shown by the first can be given to the second.
 */
#include "control.hpp"

#include <charconv>
#include <random>

#include "log.hpp"
#include "notices.hpp"

namespace gocl::server {
namespace {

// Adds the final newline to either form, so callers pass both without one. Handlers whose output
// already ends in a newline call okAnswer themselves.
std::string done(const ControlRequest& request, std::string_view text, const std::string& json) {
    return okAnswer(request.json ? json + "\n" : std::string(text) + "\n");
}

// The whole text must be the number: "12x" parses as 12 but stops before the 'x' and is refused,
// as are an empty text and a number too large for the type.
std::optional<ClientId> readId(std::string_view text) {
    ClientId id = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (failure != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

// The words after the verb's first `from` arguments, as one text.
std::string joinedFrom(const ControlRequest& request, std::size_t from) {
    std::string text;
    // With the arguments 12, too, loud and `from` 1 this gives "too loud". A `from` at or past the
    // end gives an empty text, which callers take as no reason or no text.
    for (std::size_t i = from; i < request.arguments.size(); ++i) {
        if (i > from) text.push_back(' ');
        text += request.arguments[i];
    }
    return text;
}

std::optional<AddressPrefix> readNetwork(const std::string& text, std::string& error) {
    std::optional<AddressPrefix> network = parseAddressPrefix(text);
    // Text with control characters is not echoed, since the error goes both to the caller and to
    // the log.
    if (!network) error = "not an address or network: " + (holdsControls(text) ? std::string("that") : text);
    return network;
}

// One is the singular, and 0 takes the plural: "1 member", "0 members".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The flag that sends an announcement through every node.
constexpr std::string_view clusterFlag = "--cluster";

// `problem` is written just on failure, so the caller passes it empty and tests it afterwards.
// `from` is 1 when the cluster flag comes first, to keep the flag out of the text.
std::string announcedText(const ControlRequest& request, std::size_t from, std::string& problem) {
    std::string text = joinedFrom(request, from);
    if (text.empty()) problem = "announce needs a text";
    if (holdsControls(text)) problem = "the text holds a control character";
    return text;
}

// Takes any answer and logs just those readAnswer finds to be refusals, with the reason it draws
// from them, so handlers need not log their own errors.
void logRefusal(std::string_view verb, const std::string& answered) {
    std::string reason;
    if (!readAnswer(answered, reason)) inform("control: " + std::string(verb) + " refused: " + reason);
}

}  // namespace

Control::Control(Hub& hub, bool logsAddresses, Server server)
    : hub_(hub), logsAddresses_(logsAddresses), server_(std::move(server)) {
    std::random_device random;
    // Two draws make one 64-bit word, the first shifted into the upper half. The key is drawn anew
    // for each Control, and is not to change while digests from a listing are still to be matched.
    for (auto& word : digestKey_) word = (std::uint64_t{random()} << 32) ^ random();
}

// A line that does not parse goes on to answer, which parses it again and makes the error. The
// flag is recognised here alone, and just as the first argument; answer would take it for a word
// of the announcement.
void Control::ask(std::string_view requestLine, const Reply& reply) {
    std::string error;
    const std::optional<ControlRequest> request = parseControlRequest(requestLine, error);
    if (request && request->verb == "announce" && !request->arguments.empty() && request->arguments[0] == clusterFlag) {
        return announceToAll(*request, reply);
    }
    reply(answer(requestLine));
}

// The verb is compared as it was sent, while the copy in `verb` is the one for messages, with
// "that" in place of a verb holding control characters.
std::string Control::answer(std::string_view requestLine) {
    std::string error;
    const std::optional<ControlRequest> request = parseControlRequest(requestLine, error);
    if (!request) {
        inform("control: a request refused: " + error);
        return errorAnswer(error);
    }
    std::string verb = request->verb;
    if (holdsControls(verb)) verb = "that";
    std::string answered;
    if (request->verb == "connections") {
        answered = connections(*request);
    } else if (request->verb == "kick") {
        answered = kick(*request);
    } else if (request->verb == "announce") {
        answered = announce(*request);
    } else if (request->verb == "close-room") {
        answered = closeRoom(*request);
    } else if (request->verb == "reload") {
        answered = reload(*request);
    } else if (request->verb == "ban") {
        answered = ban(*request);
    } else if (request->verb == "unban") {
        answered = unban(*request);
    } else if (request->verb == "bans") {
        answered = listBans(*request);
    } else {
        answered = errorAnswer("unknown verb " + verb +
                               " (connections, kick, announce, close-room, reload, ban, unban, bans)");
    }
    // One call for all the handlers above. The cluster-wide announcement does not pass here and
    // logs its refusals itself.
    logRefusal(verb, answered);
    return answered;
}

// Builds the JSON and the table's rows in one pass and returns one of them, so a new column has to
// go into both, and into the header in the same place.
std::string Control::connections(const ControlRequest& request) const {
    bool names = false;
    for (const std::string& argument : request.arguments) {
        if (argument != "--names") return errorAnswer("connections takes only --names");
        names = true;
    }
    const std::vector<Hub::Connection> all = hub_.connections();
    std::string json = "{\"connections\":[";
    std::vector<std::vector<std::string>> rows;
    for (const Hub::Connection& connection : all) {
        // Where addresses are kept out of the log, they are kept out of this listing too.
        const std::string address = logsAddresses_ ? connection.look.address : "-";
        // The room's id is not shown, just a digest of it, which findRoom accepts in its place.
        const std::string room = connection.roomId ? roomDigest(digestKey_, *connection.roomId) : "-";
        // "-" stands both for names not asked for and for a connection without one; the JSON tells
        // them apart by leaving the field out or giving null.
        const std::string name = names && connection.name ? *connection.name : "-";
        // The text ends in '[' before the first entry and in '}' after each one, so the last
        // character tells whether a comma is due.
        if (json.back() == '}') json.push_back(',');
        json += "{\"id\":" + std::to_string(connection.id) + ",\"address\":" + jsonString(address) +
                ",\"tls\":" + (connection.look.secured ? "true" : "false") +
                ",\"state\":" + jsonString(connection.look.state) +
                ",\"waiting\":" + std::to_string(connection.look.waiting) +
                ",\"room\":" + (connection.roomId ? jsonString(room) : "null");
        if (names) json += ",\"name\":" + (connection.name ? jsonString(name) : "null");
        json += "}";
        std::vector<std::string> row{std::to_string(connection.id),           address,
                                     connection.look.secured ? "yes" : "no",  std::string(connection.look.state),
                                     std::to_string(connection.look.waiting), room};
        if (names) row.push_back(name);
        rows.push_back(std::move(row));
    }
    json += "]}\n";
    // The log says that names were shown, but not which.
    inform("control: connections listed (" + plural(all.size(), "connection", "connections") +
           (names ? ", with names)" : ")"));
    if (request.json) return okAnswer(json);
    std::vector<std::string> header{"ID", "ADDRESS", "TLS", "STATE", "WAITING", "ROOM"};
    if (names) header.emplace_back("NAME");
    return okAnswer(formatTable(header, rows));
}

// The first argument is the id and the rest is the reason: "kick 12 too loud" removes connection
// 12 with "too loud". The arguments are all checked before the hub is touched.
std::string Control::kick(const ControlRequest& request) {
    if (request.arguments.empty()) return errorAnswer("kick needs a connection's id");
    const std::optional<ClientId> id = readId(request.arguments[0]);
    if (!id)
        return errorAnswer("not a connection's id: " +
                           (holdsControls(request.arguments[0]) ? std::string("that") : request.arguments[0]));
    const std::string reason = joinedFrom(request, 1);
    if (holdsControls(reason)) return errorAnswer("the reason holds a control character");
    std::string name;
    // The hub fills `name` for a member; an empty one afterwards is read as a connection that had
    // not yet joined, and chooses the wording below.
    const Hub::Removal removal = hub_.remove(*id, reason, name);
    if (removal == Hub::Removal::noSuchConnection) return errorAnswer("no connection " + std::to_string(*id));
    const std::string what = "connection " + std::to_string(*id);
    if (removal == Hub::Removal::leavingAlready) return errorAnswer(what + " is leaving already");
    inform("control: " + what + (name.empty() ? " closed, not yet a member" : " removed from its room") +
           (reason.empty() ? "" : ", with a reason"));
    return done(request, what + (name.empty() ? " closed" : " removed"),
                "{\"id\":" + std::to_string(*id) + ",\"member\":" + (name.empty() ? "false" : "true") + "}");
}

// Reaches this node's members through the hub; announceToAll is the way to the other nodes.
std::string Control::announce(const ControlRequest& request) {
    std::string problem;
    const std::string text = announcedText(request, 0, problem);
    if (!problem.empty()) return errorAnswer(problem);
    const std::size_t told = hub_.announce(Event::announced(text)).members;
    inform("control: announced to " + plural(told, "member", "members") + ": " + text);
    return done(request, "told " + plural(told, "member", "members"), "{\"told\":" + std::to_string(told) + "}");
}

void Control::announceToAll(const ControlRequest& request, const Reply& reply) {
    // This path does not return through answer, so refusals are logged here. `reply` is copied, as
    // the lambda is handed on to the hub's callback.
    const auto answered = [reply](const std::string& answer) {
        logRefusal("announce", answer);
        reply(answer);
    };
    std::string problem;
    const std::string text = announcedText(request, 1, problem);
    if (!problem.empty()) return answered(errorAnswer(problem));
    // The callback holds copies of the request, the text and the reply, and not `this`, so it
    // depends neither on this call's locals nor on the Control, whenever the hub runs it.
    hub_.announceToAll(
        Event::announced(text), [request, text, answered](const Directory::Announced& announced, Hub::Reach here) {
            // Nobody was told: not here, and no other node was surely asked.
            if (!announced.sent) return answered(errorAnswer("not sent cluster-wide: " + announced.problem));
            // Members and rooms are counted for this node alone. Of the others just the number of
            // nodes is known, hence "asked" and not "told".
            const std::string reach = plural(here.members, "member", "members") + " in " +
                                      plural(here.rooms, "room", "rooms") + " here; " +
                                      plural(announced.others, "other node", "other nodes") + " asked through Redis";
            inform("control: announced across the cluster to " + reach + ": " + text);
            answered(done(request, "told " + reach,
                          "{\"told\":" + std::to_string(here.members) + ",\"rooms\":" + std::to_string(here.rooms) +
                              ",\"nodes\":" + std::to_string(announced.others) + "}"));
        });
}

// A full id wins at once, even after a digest has matched. Null means no match, or a digest that
// fits more than one room.
const std::string* Control::findRoom(std::string_view idOrDigest) const {
    const std::string* digestMatch = nullptr;
    std::size_t digestMatches = 0;
    for (const Hub::Connection& connection : hub_.connections()) {
        if (connection.roomId == nullptr) continue;
        if (*connection.roomId == idOrDigest) return connection.roomId;
        // Connections in one room are taken to share one roomId pointer: three of them with a
        // matching digest count as one match. Were the pointers to differ, a single room would
        // look ambiguous.
        if (roomDigest(digestKey_, *connection.roomId) == idOrDigest && connection.roomId != digestMatch) {
            digestMatch = connection.roomId;
            ++digestMatches;
        }
    }
    // Two rooms may share the few digits shown; then only the full id says which.
    return digestMatches == 1 ? digestMatch : nullptr;
}

std::string Control::closeRoom(const ControlRequest& request) {
    if (request.arguments.size() != 1) return errorAnswer("close-room needs one room id");
    const std::string* roomId = findRoom(request.arguments[0]);
    if (roomId == nullptr) return errorAnswer("no such room on this node");
    // Copied before the hub closes the room, so that the id no longer hangs on the pointer from
    // findRoom.
    const std::string room = *roomId;
    const std::size_t closed = hub_.closeRoom(room, roomClosedNotice);
    inform("control: a room closed, " + plural(closed, "connection", "connections") + " told");
    return done(request, "closed the room's " + plural(closed, "connection", "connections"),
                "{\"closed\":" + std::to_string(closed) + "}");
}

// Has three outcomes: not taken at all, taken in part, and taken whole. The first two are error
// answers, and just the last is a success.
std::string Control::reload(const ControlRequest& request) {
    if (!request.arguments.empty()) return errorAnswer("reload takes no argument");
    const RoomServer::Reload result = server_.reload();
    // Refused, it is logged as every refusal is.
    if (!result.took) return errorAnswer("not reloaded: " + result.failure);
    inform("control: reload asked, " + plural(result.lines.size(), "line", "lines") + " said");
    if (!result.whole) {
        // Something stayed as it was: the caller's status must not say otherwise.
        std::string said;
        for (const std::string& line : result.lines) {
            if (!said.empty()) said += "; ";
            said += line;
        }
        return errorAnswer("reloaded in part: " + said);
    }
    std::string text;
    std::string json = "{\"reloaded\":true,\"lines\":[";
    for (const std::string& line : result.lines) {
        text += line + "\n";
        // A finished line ends in the quote jsonString puts there, so a '[' at the end means that
        // none has been added yet.
        if (json.back() != '[') json.push_back(',');
        json += jsonString(line);
    }
    json += "]}\n";
    // Both forms carry their newlines already; done would add one more.
    return okAnswer(request.json ? json : text);
}

// For the log. Answers to the operator use network->text() directly.
std::string Control::networkText(const AddressPrefix& network) const {
    // The operator's own words come back to them; the log follows its rule.
    return logsAddresses_ ? network.text() : std::string("a network");
}

// Nothing returned means saved, or that there is no file to save to; a caller that must tell the
// two apart looks at server_.bansFile. On failure the ban list in memory stays as changed.
std::optional<std::string> Control::keepBans() {
    if (!server_.bansFile) return std::nullopt;
    std::string error;
    if (saveBansFile(*server_.bansFile, server_.bans->held(), error)) return std::nullopt;
    warn("bans not kept: " + error);
    return error;
}

// Reads and checks all its arguments first, so a refusal for one of them leaves the ban list
// untouched. Then the ban is added, the file written, and connections from that network let go.
std::string Control::ban(const ControlRequest& request) {
    if (request.arguments.empty()) return errorAnswer("ban needs an address or a network");
    std::string error;
    const std::optional<AddressPrefix> network = readNetwork(request.arguments[0], error);
    if (!network) return errorAnswer(error);
    std::optional<std::chrono::seconds> duration;
    std::size_t reasonFrom = 1;
    // A second word that begins with a digit is the duration.
    if (request.arguments.size() > 1 && !request.arguments[1].empty() && request.arguments[1][0] >= '0' &&
        request.arguments[1][0] <= '9') {
        // Once the word begins with a digit it is not tried as a reason: if it does not parse as a
        // duration, the whole request is refused. A reason beginning with a digit can therefore
        // not follow the network directly.
        duration = parseBanDuration(request.arguments[1], error);
        if (!duration) return errorAnswer(error);
        reasonFrom = 2;
    }
    const std::string reason = joinedFrom(request, reasonFrom);
    if (holdsControls(reason)) return errorAnswer("the reason holds a control character");
    const std::int64_t now = banClockNow();
    Ban made{*network, std::nullopt, reason};
    // Stored as the moment it ends, in the seconds of banClockNow; left unset, the ban is for
    // good.
    if (duration) made.until = now + duration->count();
    const Bans::Added added = server_.bans->add(std::move(made));
    // The list had no room: nothing is saved and no connection is let go.
    if (added == Bans::Added::full)
        return errorAnswer(std::to_string(bansLimit) + " bans are held already; lift some first");
    const std::optional<std::string> notKept = keepBans();
    // Those already in are let go as a kick lets a member go.
    std::size_t removed = 0;
    std::size_t closed = 0;
    // Of five ids, three may be members, one not yet a member and one leaving already: that reads
    // "3 members removed, 1 connection closed". The last, like an id already gone, is counted
    // nowhere and is no error.
    for (const ClientId id : server_.connectionsIn(*network)) {
        std::string name;
        const Hub::Removal removal = hub_.remove(id, reason, name);
        if (removal == Hub::Removal::removed) ++removed;
        if (removal == Hub::Removal::closed) ++closed;
    }
    const std::string lasting = duration ? "for " + banDurationText(duration->count()) : std::string("for good");
    const std::string outcome =
        plural(removed, "member", "members") + " removed, " + plural(closed, "connection", "connections") + " closed";
    inform("control: " + networkText(*network) + (added == Bans::Added::replaced ? " banned again " : " banned ") +
           lasting + (reason.empty() ? "" : ", with a reason") + "; " + outcome);
    // Without a file the ban holds in memory only, and a failed save gives its cause; both are
    // said in a successful answer, since the ban itself is in force.
    const std::string where = !server_.bansFile ? "; kept in memory only (no --state-dir)"
                              : notKept         ? "; not kept: " + *notKept
                                                : std::string();
    return done(request, "banned " + network->text() + " " + lasting + ": " + outcome + where,
                "{\"network\":" + jsonString(network->text()) +
                    ",\"seconds\":" + (duration ? std::to_string(duration->count()) : std::string("null")) +
                    ",\"removed\":" + std::to_string(removed) + ",\"closed\":" + std::to_string(closed) +
                    ",\"kept\":" + (server_.bansFile && !notKept ? "true" : "false") + "}");
}

std::string Control::unban(const ControlRequest& request) {
    if (request.arguments.size() != 1) return errorAnswer("unban needs one address or network");
    std::string error;
    const std::optional<AddressPrefix> network = readNetwork(request.arguments[0], error);
    if (!network) return errorAnswer(error);
    server_.bans->all(banClockNow());  // one that ended is no longer there to lift
    if (!server_.bans->remove(*network)) return errorAnswer("no ban on " + network->text());
    // Saved after the removal, so that the file is written without the lifted ban. If that fails,
    // the ban is still lifted in memory and the answer says it was not kept.
    const std::optional<std::string> notKept = keepBans();
    inform("control: " + networkText(*network) + " unbanned");
    return done(request, "unbanned " + network->text() + (notKept ? "; not kept: " + *notKept : std::string()),
                "{\"network\":" + jsonString(network->text()) + ",\"kept\":" + (notKept ? "false" : "true") + "}");
}

std::string Control::listBans(const ControlRequest& request) {
    if (!request.arguments.empty()) return errorAnswer("bans takes no argument");
    // One reading of the clock serves both to pick the bans and to work out what is left, so the
    // two agree: a ban until 1000 read at 940 has 60 seconds left.
    const std::int64_t now = banClockNow();
    // A reference into the ban list, not a copy, so nothing may change the bans before the answer
    // is built.
    const std::vector<Ban>& all = server_.bans->all(now);
    std::string json = "{\"bans\":[";
    std::vector<std::vector<std::string>> rows;
    for (const Ban& ban : all) {
        if (json.back() == '}') json.push_back(',');
        json += "{\"network\":" + jsonString(ban.network.text()) +
                ",\"left\":" + (ban.until ? std::to_string(*ban.until - now) : std::string("null")) +
                ",\"reason\":" + jsonString(ban.reason) + "}";
        // The table writes the time left in words and "-" for no reason, where the JSON has plain
        // seconds, or null for a ban without end, and an empty string.
        rows.push_back({ban.network.text(), ban.until ? banDurationText(*ban.until - now) : std::string("for good"),
                        ban.reason.empty() ? std::string("-") : ban.reason});
    }
    json += "]}\n";
    inform("control: bans listed (" + plural(all.size(), "ban", "bans") + ")");
    if (request.json) return okAnswer(json);
    return okAnswer(formatTable({"NETWORK", "LEFT", "REASON"}, rows));
}

}  // namespace gocl::server
