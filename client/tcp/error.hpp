#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gocl {

// A failed operation; its text is shown to the user as it stands.
struct Error {
    std::string text;
};

// The text of both the end of standard input and the end of the stream.
inline constexpr std::string_view endOfInputText = "EOF";

inline Error endOfInput() { return Error{std::string(endOfInputText)}; }

inline bool isEndOfInput(const std::optional<Error>& error) { return error && error->text == endOfInputText; }

// A value together with the error that may have come with it. The caller
// tests `error` before it trusts `value`.
template <class T>
struct [[nodiscard]] Result {
    T value{};
    std::optional<Error> error;
};

// The outcome of one read or write: how many bytes moved, and why it stopped.
struct [[nodiscard]] IoResult {
    std::size_t count = 0;
    std::optional<Error> error;
};

}  // namespace gocl
