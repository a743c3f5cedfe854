/*
 * Escapes strings for JSON and writes values in order through Writer, which keeps one flag saying
 * whether the next value needs a leading comma.
 */
#include "base/json_writer.hpp"

#include "base/utf8.hpp"

namespace orvalen::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        default: break;
      }
      if (esc == nullptr && b >= 0x20 && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (esc != nullptr) {
        out += esc;
      } else {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s.substr(i));
    // Valid multibyte runes other than U+2028 and U+2029 also stay in the pending run.
    if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += d.size;
      continue;
    }
    out.append(s.substr(start, i - start));
    if (!d.valid) {
      out += "\\ufffd";
    } else {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    }
    i += d.size;
    start = i;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void Writer::separate() {
  // Every value calls this first, so only a value that follows an earlier one gets a comma.
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  // The first element after an opening bracket takes no comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // A closed container counts as a finished value, so the next sibling gets a comma.
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  // The value after a key follows the colon with no comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}

Writer& Writer::uint(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::string_list(const std::optional<std::vector<std::string>>& list) {
  // An absent list writes null, while an empty one writes [].
  if (!list) return null();
  begin_array();
  for (const std::string& s : *list) string(s);
  return end_array();
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

}  // namespace orvalen::json
