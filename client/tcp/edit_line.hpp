#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "key_decoder.hpp"

namespace gocl {

// The line being typed, its cursor and this run's earlier lines, changed by
// keys. Knows nothing of a terminal: what the screen shows is drawn from
// `text()` and `cursor()`. The cursor is a byte offset that always stands
// between two characters, a character's marks counted with it.
class EditLine {
public:
    // What a key did beyond changing the line.
    enum class Outcome {
        edited,
        submitted,    // `takeSubmitted` has the line
        endOfInput,   // Ctrl-D on an empty line
        interrupted,  // Ctrl-C on an empty line
        suspend,      // Ctrl-Z
        redraw,       // Ctrl-L
    };

    // Earlier lines kept for Up and Down: the newest this many, within this
    // many bytes in all.
    static constexpr std::size_t historyLines = 500;
    static constexpr std::size_t historyBytes = 1 << 20;

    Outcome apply(const Key& key);

    const std::string& text() const { return text_; }
    std::size_t cursor() const { return cursor_; }
    std::string takeSubmitted();

private:
    void insert(std::string_view text);
    std::size_t previousBoundary(std::size_t from) const;
    std::size_t nextBoundary(std::size_t from) const;
    void showHistory(std::size_t index);
    void remember(const std::string& line);

    std::string text_;
    std::size_t cursor_ = 0;
    std::string submitted_;
    std::deque<std::string> history_;
    std::size_t historyTotal_ = 0;
    // While browsing: which earlier line shows (history_.size() is the
    // line being typed), and that line, kept until the browsing ends.
    std::size_t browsing_ = 0;
    std::optional<std::string> draft_;
};

}  // namespace gocl
