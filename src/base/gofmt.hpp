#pragma once
// Value formatting that the log texts share with the node's other tools:
// double-quoted texts ("%q"), spans of time ("%v" of a duration) and the
// ellipsis that ends some progress lines.

#include <chrono>
#include <string>
#include <string_view>

namespace orvalen::gofmt {

// U+2026 HORIZONTAL ELLIPSIS in UTF-8.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Double-quoted text with escapes, byte for byte as strconv.Quote writes it.
std::string quote(std::string_view s);

// True for the runes that quote() keeps as they are (Go's unicode.IsPrint).
bool is_print(char32_t r);

// A span of time as Go prints it: "1h0m0s", "8s", "1.5s", "100ms", "0s".
std::string duration(std::chrono::nanoseconds d);

}  // namespace orvalen::gofmt
