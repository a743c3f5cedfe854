/*
 * Decodes, encodes, validates and repairs UTF-8. decode reads one rune from the lead byte's range,
 * with tighter bounds on the first continuation byte. valid and sanitize walk a string with
 * decode; sanitize copies valid sequences and writes U+FFFD for each invalid byte.
 */
#include "base/utf8.hpp"

namespace orvalen::utf8 {

// Precondition: s is not empty, because s[0] is read unchecked.
Decoded decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t r;
  // These bounds apply to the first continuation byte only. E0 needs A0 or more and F0 needs 90 or
  // more, which rules out overlong forms; F4 stops at 8F, keeping the value at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are absent because they only start overlong forms. F5 and above, and stray
  // continuation bytes, fall to the else branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  // A truncated sequence consumes only its lead byte, so the bytes after it are read again on
  // their own.
  if (s.size() < need + 1) return {kReplacement, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {kReplacement, 1, false};
    lo = 0x80;
    hi = 0xBF;
    // For E2 82 AC: r starts at 2, becomes 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1, true};
}

// Picks the shortest form by range, e.g. 0xFFFD becomes EF BF BD. r is expected to be at most
// U+10FFFF.
void append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  // Valid input is copied unchanged, without a second pass.
  if (valid(s)) return std::string(s);
  std::string out;
  // Headroom, because each invalid byte grows from one byte to three.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      append(out, kReplacement);
    }
    i += d.size;
  }
  return out;
}

}  // namespace orvalen::utf8
