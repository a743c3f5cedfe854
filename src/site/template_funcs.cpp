// The built-in template functions, with the comparison rules and the print
// formatting of Go's text/template and fmt.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/gofmt.hpp"
#include "base/utf8.hpp"
#include "site/template_tree.hpp"

namespace orvalen::tmpl {
namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;

// ---- comparison ----

enum class Basic { Bool, Int, Uint, String, Other };

// Groups kinds into the classes that comparison knows. Lists, maps, records and missing values
// fall into Other.
Basic basic(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return Basic::Bool;
    case Kind::Int: return Basic::Int;
    case Kind::Uint: return Basic::Uint;
    case Kind::String: return Basic::String;
    default: return Basic::Other;
  }
}

bool is_nil(const Value& v) {
  return v.kind() == Kind::Missing || v.kind() == Kind::NilPointer;
}

// a < b for an int and a uint in either order; nothing for other pairs.
std::optional<bool> mixed_less(const Value& a, const Value& b) {
  // A negative int is below every uint; otherwise both are compared as unsigned. For example, int
  // -1 against uint 0 gives true.
  if (a.kind() == Kind::Int && b.kind() == Kind::Uint) {
    return a.as_int() < 0 || static_cast<std::uint64_t>(a.as_int()) < b.as_uint();
  }
  if (a.kind() == Kind::Uint && b.kind() == Kind::Int) {
    return b.as_int() >= 0 && a.as_uint() < static_cast<std::uint64_t>(b.as_int());
  }
  return std::nullopt;
}

Result<bool> equal(const Value& a, const Value& b) {
  // A nil equals only another nil. Comparing nil with 0 is false, not an error.
  if (is_nil(a) || is_nil(b)) return is_nil(a) && is_nil(b);
  const Basic ka = basic(a);
  const Basic kb = basic(b);
  if (ka != kb) {
    // An int and a uint are equal when neither is less, e.g. int 3 and uint 3. The reversed call
    // is engaged because the pair is still one int and one uint.
    if (const auto less = mixed_less(a, b)) return !*less && !*mixed_less(b, a);
    return fail("incompatible types for comparison");
  }
  switch (ka) {
    case Basic::Bool: return a.as_bool() == b.as_bool();
    case Basic::Int: return a.as_int() == b.as_int();
    case Basic::Uint: return a.as_uint() == b.as_uint();
    case Basic::String: return a.as_string() == b.as_string();
    case Basic::Other: break;
  }
  // Two values of the same non-basic kind, such as two lists, cannot be compared.
  return fail("non-comparable type " + a.type_name());
}

// Bools fail here too: they pass the Other check but reach the default case of the switch.
Result<bool> less(const Value& a, const Value& b) {
  const Basic ka = basic(a);
  const Basic kb = basic(b);
  if (ka == Basic::Other || kb == Basic::Other) return fail("invalid type for comparison");
  if (ka != kb) {
    if (const auto l = mixed_less(a, b)) return *l;
    return fail("incompatible types for comparison");
  }
  switch (ka) {
    case Basic::Int: return a.as_int() < b.as_int();
    case Basic::Uint: return a.as_uint() < b.as_uint();
    case Basic::String: return a.as_string() < b.as_string();
    default: return fail("invalid type for comparison");
  }
}

// True if the first argument equals any later one, e.g. eq 1 2 1 is true at the third argument. An
// incompatible pair met before a match is an error.
Result<Value> eq(Args args) {
  // The table allows eq with one argument, so this message, not the arity check, reports it.
  if (args.size() < 2) return fail("missing argument for comparison");
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto r = equal(args[0], args[i]);
    if (!r) return fail(r.error());
    if (*r) return Value::boolean(true);
  }
  return Value::boolean(false);
}

// ---- length and index ----

Result<Value> length(Args args) {
  const Value& v = args[0];
  switch (v.kind()) {
    // Strings count bytes, not characters.
    case Kind::String: return Value::integer(static_cast<std::int64_t>(v.as_string().size()));
    case Kind::List: return Value::integer(static_cast<std::int64_t>(v.as_list().items.size()));
    case Kind::Map: return Value::integer(static_cast<std::int64_t>(v.as_map().entries.size()));
    case Kind::NilPointer: return fail("len of nil pointer");
    case Kind::Missing: return fail("len of nil");
    default: return fail("len of type " + v.type_name());
  }
}

Result<std::size_t> position(const Value& index, std::size_t size) {
  std::int64_t x = 0;
  if (index.kind() == Kind::Int) {
    x = index.as_int();
  } else if (index.kind() == Kind::Uint) {
    // A uint above INT64_MAX becomes -1 so that it fails the range check below.
    x = index.as_uint() > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(index.as_uint());
  } else if (index.missing()) {
    return fail("cannot index slice/array with nil");
  } else {
    return fail("cannot index slice/array with type " + index.type_name());
  }
  // The index must satisfy 0 <= x < size; the message shows the converted value.
  if (x < 0 || static_cast<std::uint64_t>(x) >= size) return fail(fmt::format("index out of range: {}", x));
  return static_cast<std::size_t>(x);
}

// Applies the keys in turn, each to the previous result. With no keys the first argument comes
// back unchanged.
Result<Value> index(Args args) {
  Value item = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value& key = args[i];
    switch (item.kind()) {
      case Kind::List: {
        const auto& items = item.as_list().items;
        const auto at = position(key, items.size());
        if (!at) return fail(at.error());
        item = items[*at];
        break;
      }
      case Kind::String: {
        const auto& s = item.as_string();
        const auto at = position(key, s.size());
        if (!at) return fail(at.error());
        // Indexing a string gives the byte as an integer, e.g. index "AB" 1 is 66.
        item = Value::integer(static_cast<unsigned char>(s[*at]));
        break;
      }
      case Kind::Map: {
        if (key.kind() != Kind::String) return fail("value has type " + key.type_name() + "; should be string");
        const auto& map = item.as_map();
        const auto it = map.entries.find(key.as_string());
        if (it != map.entries.end()) {
          item = it->second;
        } else {
          // An absent key gives the zero value of the map's values.
          item = map.type.ends_with("]string") ? Value::text("") : Value();
        }
        break;
      }
      case Kind::Missing: return fail("index of untyped nil");
      case Kind::NilPointer: return fail("index of nil pointer");
      default: return fail("can't index item of type " + item.type_name());
    }
  }
  return item;
}

// ---- printing ----

std::string sprint(Args args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool is_string = args[i].kind() == Kind::String;
    // A space goes between two operands only when neither is a string, so print 1 2 "a" 3 gives "1
    // 2a3".
    if (i > 0 && !is_string && args[i - 1].kind() != Kind::String) out.push_back(' ');
    out += args[i].format();
  }
  return out;
}

std::string sprintln(Args args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Unlike print, println separates every operand and adds a trailing newline.
    if (i > 0) out.push_back(' ');
    out += args[i].format();
  }
  return out + "\n";
}

std::string quote_rune(std::int64_t r) {
  // Negative values, values above 0x10FFFF and surrogates are shown as the replacement character.
  const bool valid = r >= 0 && r <= 0x10FFFF && !(r >= 0xD800 && r < 0xE000);
  const char32_t c = valid ? static_cast<char32_t>(r) : utf8::kReplacement;
  // A single quote needs its own escape inside single quotes; a double quote needs none, although
  // gofmt::quote would escape it.
  if (c == '\'') return "'\\''";
  std::string encoded;
  utf8::append(encoded, c);
  if (c == '"') return "'\"'";
  std::string q = gofmt::quote(encoded);  // "..." with the escape the rune needs
  // The double quotes of the quoted form are replaced by single quotes, e.g. 'a'.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string bad_verb(char verb, const Value& v) {
  // Produces %!verb(type=value), or %!verb(<nil>) for a missing value.
  if (v.missing()) return fmt::format("%!{}(<nil>)", verb);
  return fmt::format("%!{}({}={})", verb, v.type_name(), v.format());
}

// One operand under %s, %d, %v, %q or %x; lists, maps and records apply the
// verb to each element.
std::string format_verb(char verb, const Value& v) {
  switch (v.kind()) {
    case Kind::Missing:
    case Kind::NilPointer: return verb == 'v' ? "<nil>" : bad_verb(verb, v);
    case Kind::Bool: return verb == 'v' ? v.format() : bad_verb(verb, v);
    case Kind::Int:
    case Kind::Uint:
      if (verb == 'd' || verb == 'v') return v.format();
      if (verb == 'x') {
        if (v.kind() == Kind::Uint) return fmt::format("{:x}", v.as_uint());
        // A negative number is written as a minus and the hex of its magnitude, e.g. -255 gives
        // "-ff". Taking the magnitude in unsigned arithmetic also works for INT64_MIN.
        return v.as_int() < 0 ? fmt::format("-{:x}", 0 - static_cast<std::uint64_t>(v.as_int()))
                              : fmt::format("{:x}", v.as_int());
      }
      if (verb == 'q') {
        if (v.kind() == Kind::Int) return quote_rune(v.as_int());
        // A uint beyond the last code point is sent as -1, which quote_rune turns into the
        // replacement character.
        return quote_rune(v.as_uint() > 0x10FFFF ? -1 : static_cast<std::int64_t>(v.as_uint()));
      }
      return bad_verb(verb, v);
    case Kind::String:
      if (verb == 's' || verb == 'v') return v.as_string();
      if (verb == 'q') return gofmt::quote(v.as_string());
      if (verb == 'x') {
        std::string hex;
        // Each byte becomes two lowercase hex digits, so "hi" gives "6869".
        for (const char c : v.as_string()) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
        return hex;
      }
      return bad_verb(verb, v);
    case Kind::List:
    case Kind::Map:
    // Composites apply the same verb to each element through format_composite.
    case Kind::Record: return format_composite(v, [verb](const Value& e) { return format_verb(verb, e); });
  }
  return "";
}

// Go's Sprintf for the verbs %s, %d, %v, %q and %x, with a width, the "-" flag
// and a precision for texts; other verbs come out as %!x(type=value).
Result<Value> sprintf(Args args) {
  // The format must be a string.
  if (args[0].kind() != Kind::String) return fail("wrong type for value; expected string; got " + args[0].type_name());
  const std::string& f = args[0].as_string();
  std::string out;
  std::size_t next_arg = 1;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    bool left = false;
    bool zero = false;
    // Only "-" and "0" have an effect; "+", "#" and " " are accepted and ignored.
    while (++i < f.size() && (f[i] == '-' || f[i] == '+' || f[i] == '#' || f[i] == ' ' || f[i] == '0')) {
      left = left || f[i] == '-';
      zero = zero || f[i] == '0';
    }
    std::size_t width = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
      width = std::min<std::size_t>(width * 10 + (f[i] - '0'), 1000);
    std::optional<std::size_t> precision;
    if (i < f.size() && f[i] == '.') {
      precision = 0;
      for (++i; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
        *precision = std::min<std::size_t>(*precision * 10 + (f[i] - '0'), 1000);
    }
    // A format that ends after "%" or its flags writes %!(NOVERB) and stops.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = f[i];
    // "%%" writes a percent sign and uses no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next_arg >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Value& arg = args[next_arg++];
    std::string text = format_verb(verb, arg);
    // Precision only truncates strings under %s, and it counts bytes.
    if (precision && verb == 's' && arg.kind() == Kind::String && text.size() > *precision) text.resize(*precision);
    if (text.size() < width) {
      const bool numeric = arg.kind() == Kind::Int || arg.kind() == Kind::Uint;
      // Zero padding is used only for numbers and never together with "-".
      const std::string pad(width - text.size(), zero && !left && numeric ? '0' : ' ');
      if (left) {
        text += pad;
      } else if (pad.front() == '0' && !text.empty() && text.front() == '-') {
        // Zeros go after a minus sign: %05d of -42 gives "-0042".
        text = "-" + pad + text.substr(1);
      } else {
        text = pad + text;
      }
    }
    out += text;
  }
  // Unused arguments are listed after the text, separated by ", ".
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next_arg; k < args.size(); ++k) {
      if (k > next_arg) out += ", ";
      out += args[k].missing() ? "<nil>" : args[k].type_name() + "=" + args[k].format();
    }
    out += ")";
  }
  return Value::text(std::move(out));
}

// lt: true when less. gt: true when neither less nor equal. le: true when less or equal. ge: true
// unless less.
Result<Value> compare(Args args, bool want_less, bool or_equal) {
  const auto l = less(args[0], args[1]);
  if (!l) return fail(l.error());
  if (*l) return Value::boolean(want_less);
  // equal cannot fail here, since less already accepted the pair as comparable.
  if (!or_equal) return Value::boolean(!want_less && !*equal(args[0], args[1]));
  // le: less or equal; ge: not less.
  if (!want_less) return Value::boolean(true);
  return Value::boolean(*equal(args[0], args[1]));
}

}  // namespace

FunctionMap builtin_functions() {
  // The and/or entries exist so that the parser accepts the names and the arity check applies;
  // eval_function intercepts these names before it would call this.
  auto unused = [](Args) -> Result<Value> { return fail("and/or are evaluated by the executor"); };
  return FunctionMap{
      {"and", {1, -1, unused}},
      {"or", {1, -1, unused}},
      {"not", {1, 1, [](Args a) -> Result<Value> { return Value::boolean(!a[0].truth()); }}},
      {"eq", {1, -1, eq}},
      {"ne",
       {2, 2,
        [](Args a) -> Result<Value> {
          const auto r = eq(a);
          if (!r) return r;
          return Value::boolean(!r->as_bool());
        }}},
      {"lt", {2, 2, [](Args a) { return compare(a, true, false); }}},
      {"le", {2, 2, [](Args a) { return compare(a, true, true); }}},
      {"gt", {2, 2, [](Args a) { return compare(a, false, false); }}},
      {"ge", {2, 2, [](Args a) { return compare(a, false, true); }}},
      {"len", {1, 1, length}},
      {"index", {1, -1, index}},
      {"print", {0, -1, [](Args a) -> Result<Value> { return Value::text(sprint(a)); }}},
      {"println", {0, -1, [](Args a) -> Result<Value> { return Value::text(sprintln(a)); }}},
      {"printf", {1, -1, sprintf}},
  };
}

}  // namespace orvalen::tmpl
