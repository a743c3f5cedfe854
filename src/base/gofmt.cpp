/*
 * Formatting that matches Go's output. quote walks a string rune by rune and uses is_print, backed
 * by a table of non-printable ranges, to decide what to escape. duration builds its text backwards
 * from the end of a fixed buffer, using two digit-writing helpers.
 */
#include "base/gofmt.hpp"

#include <array>
#include <cstdint>

#include "base/utf8.hpp"

namespace orvalen::gofmt {
namespace {

// An inclusive range of code points, lo through hi.
struct Range {
  char32_t lo, hi;
};

// Runes outside the printable classes (spaces other than U+0020, format
// characters, line and paragraph separators, private use, non-characters).
// Unassigned code points are treated as printable: they never reach this
// system in practice and the table stays small.
constexpr std::array<Range, 33> kNotPrint = {{
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xEFFFE, 0xEFFFF}, {0xF0000, 0xFFFFF}, {0x100000, 0x10FFFF},
    {0x110000, 0xFFFFFFFF},
}};

constexpr char kHex[] = "0123456789abcdef";

// Appends the low 4*digits bits of v as lowercase hex, most significant first; for example v=0x7F
// with digits=2 gives "7f".
void hex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

bool is_print(char32_t r) {
  // ASCII counts as printable only from space through tilde, so DEL and control bytes do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  for (const Range& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s.substr(i));
    // An invalid byte is escaped on its own as \xNN and decoding restarts at the next byte, so a
    // broken sequence never swallows valid text after it.
    if (!d.valid) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (is_print(r)) {
      // Printable runes are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            hex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(out, r, 4);
          } else {
            out += "\\U";
            hex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction left out, into the
// tail of buf ending at w; returns the new start and v/10^prec.
std::size_t fmt_frac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t* nv) {
  // print turns on at the first nonzero digit from the right, so trailing zeros are dropped; for
  // example v=1500000000 with prec 9 writes ".5" and leaves 1 in *nv.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) {
      --w;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    --w;
    buf[w] = '.';
  }
  *nv = v;
  return w;
}

std::size_t fmt_int(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    --w;
    buf[w] = '0';
  } else {
    while (v > 0) {
      --w;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string duration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String, step for step.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Negating as unsigned also covers the minimum int64, whose magnitude no positive int64 can
  // hold.
  if (neg) u = -u;

  // Below one second the unit follows the size: ns with prec 0, µs with prec 3 or ms with prec 6;
  // for example 1500000 ns takes prec 6 and gives "1.5ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    --w;
    buf[w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN
      --w;
      // The micro sign is two bytes, so w steps back a second time and both bytes are written in
      // place.
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmt_frac(buf, w, u, prec, &u);
    w = fmt_int(buf, w, u);
  } else {
    --w;
    buf[w] = 's';
    // From one second up: the fraction of seconds, then seconds mod 60, then minutes and hours
    // only when nonzero; 3600 s gives "0s", then "0m0s", then "1h0m0s".
    w = fmt_frac(buf, w, u, 9, &u);
    w = fmt_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      --w;
      buf[w] = 'm';
      w = fmt_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        --w;
        buf[w] = 'h';
        w = fmt_int(buf, w, u);
      }
    }
  }
  if (neg) {
    --w;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace orvalen::gofmt
