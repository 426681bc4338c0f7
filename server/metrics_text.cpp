/*
 * Turns a snapshot of the server's state into the text that a Prometheus scrape reads.
 * `metricsText` walks the snapshot from top to bottom and hands each value to an `Exposition`,
 * which appends lines to one string and gives it up at the end. A family's HELP and TYPE lines
 * must come directly before its samples, so the order of the calls is the order of the output.
 * Parts of the snapshot that are optional leave their families out when they are empty.
 */
#include "metrics_text.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace gocl::server {
namespace {

// Appends as it is called and checks nothing: a caller that names a family twice, or puts another
// family between a header and its samples, gets malformed text.
class Exposition {
public:
    // Writes three lines, the last being name and value: a value of 2 for `gocl_rooms` ends in
    // "gocl_rooms 2".
    void gauge(const std::string& name, const std::string& help, std::uint64_t value) {
        family(name, help, "gauge");
        sample(name, "", value);
    }
    void counter(const std::string& name, const std::string& help, std::uint64_t value) {
        family(name, help, "counter");
        sample(name, "", value);
    }
    // For families with labels, called once before the loop over their samples. `help` goes in
    // unescaped, so it must hold no line feed or backslash.
    void family(const std::string& name, const std::string& help, const std::string& type) {
        text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // `labels` is the finished text between the braces, quotes included; when it is empty the
    // braces go too. With reason="full" and 3 the line is the name, then {reason="full"} 3.
    void sample(const std::string& name, const std::string& labels, std::uint64_t value) {
        text_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
    }
    // Moves the text out, so it belongs at the end, after the last sample.
    std::string take() { return std::move(text_); }
    // A label's value, with the characters the format escapes escaped.
    static std::string escaped(std::string_view value) {
        std::string out;
        for (const char c : value) {
            // The backslash is escaped as well as the quote, or a value holding a backslash
            // followed by an n would be read back as a line feed.
            if (c == '\\' || c == '"') out += '\\';
            // A raw line feed would end the sample in the middle of its label, so it becomes a
            // backslash and an n, and `continue` skips adding the original.
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out;
    }

private:
    std::string text_;
};

}  // namespace

std::string metricsText(const MetricsSnapshot& snapshot) {
    const Counters& counted = snapshot.counters;
    Exposition out;
    out.gauge("gocl_members", "Members with a name connected to this node.", snapshot.gauges.members);
    out.gauge("gocl_rooms", "Rooms with someone connected to this node.", snapshot.gauges.rooms);
    out.gauge("gocl_connections", "Connections open on this node.", snapshot.connections);
    out.gauge("gocl_pending_handshakes", "Connections that have not chosen their room and name yet.",
              snapshot.gauges.handshakes);
    out.gauge("gocl_held_talkers", "Talkers not read while their room's listeners catch up.",
              snapshot.gauges.heldTalkers);
    out.gauge("gocl_deadlines_armed",
              "Connections with a deadline being timed: a handshake, output not taken, a drain's end.",
              snapshot.gauges.deadlines);
    out.gauge("gocl_draining", "1 while the server delivers what is queued before it stops.",
              snapshot.draining ? 1 : 0);
    out.counter("gocl_connections_accepted_total", "Connections accepted.", counted.accepted);
    out.counter("gocl_connections_refused_total",
                "Connections closed at once: their address held or opened as many as allowed, or the server held them.",
                counted.refusedAtAccept);
    out.counter("gocl_connections_banned_total", "Connections closed at once: their network is banned.",
                counted.refusedBanned);
    out.family("gocl_connections_ended_total", "Connections ended, by reason.", "counter");
    // Kinds still at zero are written too, so a series exists before its first event. Names and
    // counts are paired by index, so `endingNames` must keep the order of `endings`; the names are
    // not escaped here.
    for (std::size_t kind = 0; kind < endingKinds; ++kind) {
        out.sample("gocl_connections_ended_total", "reason=\"" + std::string(endingNames[kind]) + "\"",
                   counted.endings[kind]);
    }
    out.family("gocl_metrics_connections_cut_total",
               "Connections to the metrics port closed without their answer, by reason.", "counter");
    // `MetricsEndpoint` raises these counts using the `MetricsCut` value as the index, so a new
    // reason needs its name at the same position.
    for (std::size_t kind = 0; kind < metricsCutKinds; ++kind) {
        out.sample("gocl_metrics_connections_cut_total", "reason=\"" + std::string(metricsCutNames[kind]) + "\"",
                   counted.metricsCuts[kind]);
    }
    out.family("gocl_proxy_headers_refused_total",
               "Connections closed for their PROXY header: invalid or late from a balancer --proxy-from names, "
               "or sent by anyone else.",
               "counter");
    for (std::size_t kind = 0; kind < proxyRefusalKinds; ++kind) {
        out.sample("gocl_proxy_headers_refused_total", "reason=\"" + std::string(proxyRefusalNames[kind]) + "\"",
                   counted.proxyRefused[kind]);
    }
    out.counter("gocl_messages_relayed_total", "Messages said by members on this node.", counted.messagesRelayed);
    out.counter("gocl_deliveries_total", "Messages queued for one member each, notices included.", counted.deliveries);
    out.counter("gocl_delivered_bytes_total", "Bytes those deliveries queued.", counted.bytesDelivered);
    out.counter("gocl_received_bytes_total", "Chat bytes read from members on this node.", counted.bytesReceived);
    out.counter("gocl_log_lines_dropped_total", "Log lines dropped because standard error was not taking them.",
                counted.logLinesDropped);
    out.family("gocl_build_info", "Always 1: the version of gocl-server and the Unicode rules its names follow.",
               "gauge");
    // The information is in the labels and the value is a constant. Both strings come from the
    // snapshot, so they are escaped.
    out.sample("gocl_build_info",
               "version=\"" + Exposition::escaped(snapshot.version) + "\",names=\"" +
                   Exposition::escaped(snapshot.nameRules) + "\"",
               1);
    out.gauge("gocl_start_time_seconds", "When the server started, in seconds since 1970.", snapshot.startTime);
    out.gauge("gocl_max_connections", "Connections served at once at most; 0: no limit.", snapshot.connectionLimit);
    // Left out when unknown, since a 0 would read as a real measurement.
    if (snapshot.openDescriptors) {
        out.gauge("gocl_open_descriptors", "File descriptors the process holds.", *snapshot.openDescriptors);
    }
    if (snapshot.descriptorLimit) {
        out.gauge("gocl_max_descriptors", "File descriptors the process may hold.", *snapshot.descriptorLimit);
    }
    if (snapshot.tls) {
        // Tested apart from `tls` itself, so the reload result below is still shown when the
        // expiry is not known.
        if (snapshot.tls->certificateExpiry) {
            out.gauge("gocl_tls_certificate_expiry_seconds",
                      "When the TLS listener's certificate expires, in seconds since 1970.",
                      static_cast<std::uint64_t>(std::max<std::int64_t>(0, *snapshot.tls->certificateExpiry)));
        }
        out.gauge("gocl_tls_last_reload_success", "1 unless the last reload of the TLS certificate and key failed.",
                  snapshot.tls->lastReloadTook ? 1 : 0);
    }
    // A node outside a cluster gets none of these families; a `gocl_redis_up` of 0 there would
    // look like an outage.
    if (snapshot.cluster) {
        out.gauge("gocl_redis_up", "1 while Redis answers and newcomers can be served.",
                  snapshot.cluster->answers ? 1 : 0);
        out.counter("gocl_redis_reconnects_total", "Links to Redis made again after a loss.",
                    snapshot.cluster->reconnects);
        out.counter("gocl_messages_lost_total", "Messages from other nodes that never reached this node.",
                    snapshot.cluster->messagesLost);
    }
    return out.take();
}

}  // namespace gocl::server
