#pragma once
// The named character references of the HTML standard ("amp;", "not", ...).

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvalen::html {

// Length of the longest name in the table, ";" included.
inline constexpr std::size_t kLongestNamedReference = 32;

// The UTF-8 text that name (without "&", with its ";" when it has one)
// stands for, or nothing when name is not in the table. Legacy names without
// ";" ("amp", "not") are entries of their own.
std::optional<std::string_view> named_reference(std::string_view name);

}  // namespace orvalen::html
