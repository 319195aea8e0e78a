#pragma once
// Strict decimal numbers in text.
//   parse_number<T>(text)   the whole text as a decimal T, or nothing if anything else is there
//
// Any thread: plain functions, no shared state.

#include <charconv>
#include <optional>
#include <string_view>

namespace keyglow_core {

// from_chars takes no sign for unsigned types and no '+' or spaces at all, which is what we want.
template <class T> std::optional<T> parse_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end)
        return std::nullopt;
    return value;
}

} // namespace keyglow_core
