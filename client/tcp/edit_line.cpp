/*
 * Edits a line of UTF-8 text by applying one key at a time to the text, its byte cursor and the
 * history. Steps by character go through the two boundary searches, which keep the cursor from
 * landing inside a character. Browsing the history puts the typed line aside in `draft_`, and a
 * draft being there is what marks browsing as under way. After `submitted`, the caller has to take
 * the line before the next Enter replaces it.
 */
#include "edit_line.hpp"

#include "display_width.hpp"

namespace gocl {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

EditLine::Outcome EditLine::apply(const Key& key) {
    switch (key.action) {
        case KeyAction::insert:
            insert(key.text);
            return Outcome::edited;
        case KeyAction::enter:
            submitted_ = std::move(text_);
            // A string moved from holds an unspecified value, so it is emptied explicitly.
            text_.clear();
            cursor_ = 0;
            remember(submitted_);
            return Outcome::submitted;
        case KeyAction::backspace: {
            // At the start of the line the boundary equals the cursor, and nothing is erased.
            const std::size_t start = previousBoundary(cursor_);
            text_.erase(start, cursor_ - start);
            cursor_ = start;
            return Outcome::edited;
        }
        case KeyAction::deleteForward:
            text_.erase(cursor_, nextBoundary(cursor_) - cursor_);
            return Outcome::edited;
        case KeyAction::left:
            cursor_ = previousBoundary(cursor_);
            return Outcome::edited;
        case KeyAction::right:
            cursor_ = nextBoundary(cursor_);
            return Outcome::edited;
        case KeyAction::home:
            cursor_ = 0;
            return Outcome::edited;
        case KeyAction::end:
            cursor_ = text_.size();
            return Outcome::edited;
        case KeyAction::historyBack:
            // No draft means browsing has not begun: start just past the newest line, so that the
            // step back shows the newest.
            if (!draft_) browsing_ = history_.size();
            if (browsing_ > 0) showHistory(browsing_ - 1);
            return Outcome::edited;
        case KeyAction::historyForward:
            if (draft_ && browsing_ < history_.size()) showHistory(browsing_ + 1);
            return Outcome::edited;
        case KeyAction::killToStart:
            text_.erase(0, cursor_);
            cursor_ = 0;
            return Outcome::edited;
        case KeyAction::killToEnd:
            text_.erase(cursor_);
            return Outcome::edited;
        case KeyAction::killWordBack: {
            // Blanks go first, then the word before them: "ab cd  " with the cursor at 7 steps to
            // 5, then to 3, and leaves "ab ".
            std::size_t start = cursor_;
            while (start > 0 && isBlank(text_[start - 1])) --start;
            while (start > 0 && !isBlank(text_[start - 1])) --start;
            text_.erase(start, cursor_ - start);
            cursor_ = start;
            return Outcome::edited;
        }
        case KeyAction::controlC:
            if (text_.empty()) return Outcome::interrupted;
            // As in a shell: the line is given up, and typing starts afresh.
            text_.clear();
            cursor_ = 0;
            // Otherwise a later Down could bring the old draft back.
            draft_.reset();
            return Outcome::edited;
        case KeyAction::controlD:
            if (text_.empty()) return Outcome::endOfInput;
            text_.erase(cursor_, nextBoundary(cursor_) - cursor_);
            return Outcome::edited;
        case KeyAction::suspend:
            return Outcome::suspend;
        case KeyAction::redraw:
            return Outcome::redraw;
    }
    return Outcome::edited;
}

std::string EditLine::takeSubmitted() { return std::move(submitted_); }

void EditLine::insert(std::string_view text) {
    text_.insert(cursor_, text);
    cursor_ += text.size();
}

// A character and the marks after it move and go together.
std::size_t EditLine::previousBoundary(std::size_t from) const {
    // For "e" and U+0301 (bytes 65 CC 81), a start at 3 steps to 1, finds a mark of no width, and
    // goes on to 0.
    std::size_t at = from;
    while (at > 0) {
        std::size_t start = at - 1;
        // Back over continuation bytes to the start of the character.
        while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text_[start]) & 0xC0) == 0x80) --start;
        // The guessed start holds only if decoding forward from it ends exactly at `at`.
        DecodedCharacter c = decodeCharacter(std::string_view(text_).substr(start));
        if (start + c.length != at) {  // the bytes before were no whole character
            start = at - 1;
            c = decodeCharacter(std::string_view(text_).substr(start));
        }
        at = start;
        if (!c.valid || columnsOf(c.codePoint) != 0) break;
    }
    return at;
}

std::size_t EditLine::nextBoundary(std::size_t from) const {
    if (from >= text_.size()) return text_.size();
    // The first character counts whatever its width; the loop then adds the marks behind it.
    std::size_t at = from + decodeCharacter(std::string_view(text_).substr(from)).length;
    while (at < text_.size()) {
        const DecodedCharacter c = decodeCharacter(std::string_view(text_).substr(at));
        if (!c.valid || columnsOf(c.codePoint) != 0) break;
        at += c.length;
    }
    return at;
}

void EditLine::showHistory(std::size_t index) {
    // Only the first step saves the typed line; later ones would overwrite it with a history line.
    // Edits to a history line are lost on the next step.
    if (!draft_) draft_ = text_;
    browsing_ = index;
    text_ = index < history_.size() ? history_[index] : *draft_;
    // Back at the typed line, browsing is over.
    if (index == history_.size()) draft_.reset();
    cursor_ = text_.size();
}

void EditLine::remember(const std::string& line) {
    // Comes before the early return, so that submitting an empty or repeated line ends browsing
    // too.
    draft_.reset();
    if (line.empty() || (!history_.empty() && history_.back() == line)) return;
    history_.push_back(line);
    historyTotal_ += line.size();
    // A line larger than `historyBytes` pushes out every line, itself included; the total is then
    // 0 and the loop stops.
    while (history_.size() > historyLines || historyTotal_ > historyBytes) {
        historyTotal_ -= history_.front().size();
        history_.pop_front();
    }
}

}  // namespace gocl
