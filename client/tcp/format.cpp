/*
 * Fills a message template in one pass from left to right, each placeholder appending the next
 * argument to the result. Inserted text is not scanned again, so a percent sign inside a value
 * stays as it is.
 */
#include "format.hpp"

#include <charconv>

namespace gocl {

void FormatArg::appendTo(std::string& out) const {
    if (const auto* text = std::get_if<std::string_view>(&value_)) {
        out.append(*text);
        return;
    }
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), std::get<std::int64_t>(value_));
    (void)ec;  // 24 bytes hold every 64-bit value
    out.append(digits, end);
}

std::string formatMessage(std::string_view messageTemplate, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(messageTemplate.size() + 64);
    auto nextArg = args.begin();
    for (std::size_t i = 0; i < messageTemplate.size(); ++i) {
        const char c = messageTemplate[i];
        // A percent sign that ends the template has no verb after it and is copied as text.
        const bool isPlaceholder = c == '%' && i + 1 < messageTemplate.size();
        if (!isPlaceholder) {
            out.push_back(c);
            continue;
        }
        const char verb = messageTemplate[++i];
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // The argument's own type decides how it is written, not the verb. Placeholders beyond the
        // last argument add nothing.
        if (nextArg != args.end()) {
            nextArg->appendTo(out);
            ++nextArg;
        }
    }
    return out;
}

}  // namespace gocl
