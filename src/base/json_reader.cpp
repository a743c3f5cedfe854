/*
 * Shared JSON reading helpers: lenient parsing that repairs invalid UTF-8 before simdjson sees it,
 * key lookup that falls back to letter case, and type names for messages.
 */
#include "base/json_reader.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/utf8.hpp"

namespace orvalen::json {
namespace {

bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

simdjson::error_code parse_lenient(simdjson::dom::parser& parser, std::string_view text, simdjson::dom::element& root) {
  // Valid text is parsed as it is; otherwise a sanitized copy is parsed, and root then refers to
  // the parser's document rather than to that local copy.
  if (utf8::valid(text)) return parser.parse(text.data(), text.size(), true).get(root);
  const std::string clean = utf8::sanitize(text);
  return parser.parse(clean.data(), clean.size(), true).get(root);
}

int match_key(std::span<const std::string_view> keys, std::string_view key) {
  // An exact match wins over a case-insensitive one even when the folded match comes earlier in
  // keys; for example keys {"name","Name"} with key "Name" gives 1.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equal_fold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

std::string_view type_name(simdjson::dom::element_type t) {
  using simdjson::dom::element_type;
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

}  // namespace orvalen::json
