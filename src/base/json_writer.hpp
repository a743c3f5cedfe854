#pragma once
// A small JSON writer for texts whose bytes are fixed: members come out in
// the order they are written, with no white space, and strings are escaped
// the way the records have always been escaped ("<", ">", "&", U+2028 and
// U+2029 as \u escapes; invalid UTF-8 as U+FFFD).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalen::json {

// Appends s as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& uint(std::uint64_t v);
  Writer& integer(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // An array of strings, or null for an absent list.
  Writer& string_list(const std::optional<std::vector<std::string>>& list);
  // Appends text that already is one JSON value, as it is.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace orvalen::json
