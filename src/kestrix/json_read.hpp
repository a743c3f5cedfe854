#pragma once
// Reading the service's JSON the way its records have always been read:
// invalid UTF-8 inside strings as U+FFFD, members matched to fields exactly
// first and then without regard to letter case, and a member of the wrong
// type failing the whole decoding.

#include <simdjson.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_reader.hpp"

namespace orvalen::kestrix::json_read {

using simdjson::dom::element;

// Parses text with parser; the element lives as long as the parser's
// current document.
Result<element> parse(simdjson::dom::parser& parser, std::string_view text);

using json::match_key;

// "cannot unmarshal <JSON type> into <what> of type <want>".
Error type_error(element e, std::string_view what, std::string_view want);

// A JSON string into out; null leaves out unchanged.
Result<void> read_text(element e, std::string_view what, std::string& out);

// A JSON boolean into out; null leaves out unchanged.
Result<void> read_bool(element e, std::string_view what, bool& out);

// A JSON array of strings (null elements as ""). null gives an absent list.
Result<void> read_text_list(element e, std::string_view what, std::optional<std::vector<std::string>>& out);

// A value in the default value form: strings as they are, numbers as
// format_float writes them, true/false, <nil>, [a b] for arrays and
// map[k:v ...] with sorted keys for objects.
std::string default_form(element e);

// A number as %v writes a float: the shortest digits that read back the
// same value, in exponent form ("1e+06", "1.5e-05") when the decimal
// exponent is below -4 or at least 6, else plainly ("123456", "0.0001").
std::string format_float(double v);

}  // namespace orvalen::kestrix::json_read
