/*
 * Reads JSON through the shared lenient parser and renders values in a default textual form. The
 * read_ helpers copy one element into a caller's field, treat null as "keep what is there", and
 * fail with a type_error message naming the field path. default_form walks a value recursively,
 * and format_float renders every number through a double, picking exponent or plain notation from
 * the decimal exponent.
 */
#include "kestrix/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "base/json_reader.hpp"

namespace orvalen::kestrix::json_read {
namespace {

using simdjson::dom::element_type;

void append_default_form(std::string& out, element e) {
  switch (e.type()) {
    case element_type::STRING: out.append(std::string_view(e)); return;
    // Integers go through double like any other number, so 1000000 prints as "1e+06" and integers
    // beyond 2^53 lose precision.
    case element_type::INT64: out += format_float(static_cast<double>(std::int64_t(e))); return;
    case element_type::UINT64: out += format_float(static_cast<double>(std::uint64_t(e))); return;
    case element_type::DOUBLE: out += format_float(double(e)); return;
    case element_type::BOOL: out += bool(e) ? "true" : "false"; return;
    case element_type::NULL_VALUE: out += "<nil>"; return;
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (element item : simdjson::dom::array(e)) {
        if (!first) out.push_back(' ');
        first = false;
        append_default_form(out, item);
      }
      out.push_back(']');
      return;
    }
    case element_type::OBJECT: {
      // Sorted keys; of repeated keys the last one counts, as when the
      // object is read into a map.
      std::map<std::string_view, element> sorted;
      // insert_or_assign keeps the last of repeated keys, and std::map orders keys bytewise:
      // {"b":1,"a":2} gives "map[a:2 b:1]".
      for (auto field : simdjson::dom::object(e)) sorted.insert_or_assign(field.key, field.value);
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        append_default_form(out, v);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

Result<element> parse(simdjson::dom::parser& parser, std::string_view text) {
  element root;
  const simdjson::error_code err = json::parse_lenient(parser, text, root);
  if (err != simdjson::SUCCESS) return fail(fmt::format("invalid JSON: {}", simdjson::error_message(err)));
  return root;
}

Error type_error(element e, std::string_view what, std::string_view want) {
  return Error(fmt::format("cannot unmarshal {} into {} of type {}", json::type_name(e.type()), what, want));
}

Result<void> read_text(element e, std::string_view what, std::string& out) {
  // Null is not an error and leaves out as it was, so an earlier value survives.
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return fail(type_error(e, what, "string"));
  out.assign(s);
  return {};
}

Result<void> read_bool(element e, std::string_view what, bool& out) {
  if (e.is_null()) return {};
  if (e.get_bool().get(out) != simdjson::SUCCESS) return fail(type_error(e, what, "bool"));
  return {};
}

Result<void> read_text_list(element e, std::string_view what, std::optional<std::vector<std::string>>& out) {
  // Unlike read_text, null resets the list to absent instead of keeping it.
  if (e.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return fail(type_error(e, what, "[]string"));
  std::vector<std::string> items;
  items.reserve(arr.size());
  for (element item : arr) {
    std::string s;
    // Each element goes through read_text, so null elements become "" and any non-string fails the
    // whole list; out is assigned only at the end, so a failure leaves it untouched.
    if (auto st = read_text(item, what, s); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

std::string default_form(element e) {
  std::string out;
  append_default_form(out, e);
  return out;
}

std::string format_float(double v) {
  char buf[64];
  // The shortest digits in exponent form tell the decimal exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  int exp = 0;
  // The '+' is skipped because from_chars does not accept a leading plus, while a '-' is parsed;
  // "1.5e-05" gives exp -5.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // 1e6 has exp 6 and stays "1e+06"; 0.0001 has exp -4 and is rewritten below as "0.0001".
  if (exp < -4 || exp >= 6) return std::string(sci);
  char fixed[64];
  // Fixed form without a precision also uses the shortest digits, so 123456.0 gives "123456"
  // rather than trailing zeros.
  auto [fend, fec] = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  if (fec != std::errc()) return std::string(sci);
  return std::string(fixed, static_cast<std::size_t>(fend - fixed));
}

}  // namespace orvalen::kestrix::json_read
