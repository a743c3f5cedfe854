#pragma once
// What every reader of our JSON records shares: invalid UTF-8 inside strings
// is read as U+FFFD rather than making a whole record unreadable, and a
// member names a field by its exact key first, then by a key that differs
// only in letter case.

#include <simdjson.h>

#include <span>
#include <string_view>

namespace orvalen::json {

// Parses text into root with parser; root lives as long as the parser's
// current document.
simdjson::error_code parse_lenient(simdjson::dom::parser& parser, std::string_view text, simdjson::dom::element& root);

// The index in keys of the field a member key names, or -1.
int match_key(std::span<const std::string_view> keys, std::string_view key);

// "array", "object", "number", "string", "bool" or "null".
std::string_view type_name(simdjson::dom::element_type t);

}  // namespace orvalen::json
