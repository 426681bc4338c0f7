/*
 * Parses a metrics page line by line into samples and family types, and stops at the first line
 * that breaks a rule. Besides the syntax of each line it checks what holds between lines: a
 * family's lines stay together, HELP and TYPE come at most once, TYPE precedes the samples, and no
 * series repeats. Callers look at `error` first, because after a failure the maps hold only what
 * came before the bad line.
 */
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

// A strict reader of the Prometheus text exposition format (0.0.4), for what
// the server's /metrics says: any line out of the format is an error.
namespace e2e {

struct Exposition {
    std::map<std::string, double> samples;     // "name{labels}" as written, to value
    std::map<std::string, std::string> types;  // family to type
    std::string error;                         // empty when the text is well-formed
};

inline Exposition readExposition(std::string_view text) {
    static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    // Group 1 is the name, 2 the labels with their braces and 7 the value. Groups 3 to 6 exist
    // only for repetition, so adding a group before the value shifts the index used below.
    static const std::regex sample(
        R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*,?)?\})? ([^ ]+)( -?[0-9]+)?)re");
    static const std::set<std::string> knownTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
    Exposition read;
    std::set<std::string> helped, finished;
    std::string current;  // the family whose lines come now
    const auto fail = [&read](const std::string& why, std::string_view line) {
        read.error = why + ": " + std::string(line);
        return read;
    };
    // The loop relies on this: each line then has a line feed, and removing size + 1 characters
    // stays inside the text. Without a line feed anywhere, rfind gives npos, and npos + 1 is 0, so
    // the whole text is quoted.
    if (!text.empty() && text.back() != '\n') return fail("no line feed at the end", text.substr(text.rfind('\n') + 1));
    while (!text.empty()) {
        const std::string line(text.substr(0, text.find('\n')));
        text.remove_prefix(line.size() + 1);
        std::smatch parts;
        // Moves on to a family, and refuses one that was left before: lines for a, b and then a
        // again fail at the third.
        const auto enter = [&](const std::string& family) {
            if (family == current) return true;
            if (finished.contains(family)) return false;  // its lines must be together
            if (!current.empty()) finished.insert(current);
            current = family;
            return true;
        };
        if (line.starts_with("#")) {
            if (!std::regex_match(line, parts, comment)) {
                if (line.starts_with("# HELP") || line.starts_with("# TYPE")) return fail("malformed", line);
                continue;  // a plain comment
            }
            const std::string family = parts[2];
            if (!enter(family)) return fail("family split", line);
            if (parts[1] == "TYPE") {
                if (read.types.contains(family)) return fail("second TYPE", line);
                if (!knownTypes.contains(parts[3])) return fail("unknown type", line);
                for (const auto& [key, value] : read.samples) {
                    // The brace keeps a family `up` from matching samples of `up_total`.
                    if (key == family || key.starts_with(family + "{")) return fail("TYPE after samples", line);
                }
                read.types[family] = parts[3];
            } else if (!helped.insert(family).second) {
                return fail("second HELP", line);
            }
            continue;
        }
        if (line.empty()) return fail("empty line", line);
        if (!std::regex_match(line, parts, sample)) return fail("malformed sample", line);
        const std::string name = parts[1];
        if (!enter(name)) return fail("family split", line);
        const std::string valueText = parts[7];
        char* end = nullptr;
        // `end` must reach the end of the text, so "12abc" is refused although strtod reads 12
        // from it.
        double value = std::strtod(valueText.c_str(), &end);
        if (valueText == "+Inf" || valueText == "-Inf" || valueText == "NaN") {
            value = valueText == "NaN" ? NAN : valueText == "+Inf" ? INFINITY : -INFINITY;
        } else if (end != valueText.c_str() + valueText.size()) {
            return fail("bad value", line);
        }
        const auto type = read.types.find(name);
        // Written as a negation so that NaN is refused too, since comparing it with 0 is false. A
        // name without a TYPE line is not checked.
        if (type != read.types.end() && type->second == "counter" && !(value >= 0))
            return fail("negative counter", line);
        // The timestamp is not part of the key, so the same series at two times counts as
        // repeated.
        const std::string key = name + std::string(parts[2]);
        if (!read.samples.emplace(key, value).second) return fail("repeated series", line);
    }
    return read;
}

}  // namespace e2e
