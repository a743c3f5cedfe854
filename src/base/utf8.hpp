#pragma once
// UTF-8 decoding by the rules Go uses: a byte that does not start a valid,
// shortest-form sequence (surrogates and values above U+10FFFF excluded)
// decodes as one invalid byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvalen::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;    // kReplacement when invalid
  std::size_t size; // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the rune at the start of s (s must not be empty).
Decoded decode(std::string_view s);

// Appends the UTF-8 form of r.
void append(std::string& out, char32_t r);

// s with every invalid byte replaced by U+FFFD, as Go's decoders read text.
std::string sanitize(std::string_view s);

// True when s is entirely valid UTF-8.
bool valid(std::string_view s);

}  // namespace orvalen::utf8
