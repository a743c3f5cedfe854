/*
 * Builds and inspects template values. The list, map and record factories wrap their contents,
 * together with a type name, in one shared const object held in the Value's data variant.
 * type_name, truth and format each switch on the kind. format_composite renders lists, maps and
 * records through a formatter supplied by the caller, so format recurses through it for nested
 * values.
 */
#include <functional>
#include <vector>

#include "site/template_tree.hpp"

namespace orvalen::tmpl {

Value Value::list(std::vector<Value> items, std::string type) {
  return Value(Data(std::make_shared<const List>(List{std::move(type), std::move(items)})));
}

Value Value::map(std::map<std::string, Value> entries, std::string type) {
  return Value(Data(std::make_shared<const Map>(Map{std::move(type), std::move(entries)})));
}

Value Value::record(std::vector<std::pair<std::string, Value>> fields, std::string type) {
  return Value(Data(std::make_shared<const Record>(Record{std::move(type), std::move(fields)})));
}

// Values that are not lists, maps or records go straight to element. Composites are joined with
// single spaces: a list of 1 and "a" gives "[1 a]", the map {"k": 2} gives "map[k:2]", and a
// record with fields a=1 and b=2 gives "{1 2}", without the field names. Map keys are wrapped as
// text values so element formats them like strings, and they come out in std::map order, which is
// sorted.
std::string format_composite(const Value& v, const std::function<std::string(const Value&)>& element) {
  std::vector<std::string> parts;
  std::string open;
  std::string close;
  switch (v.kind()) {
    case Value::Kind::List:
      open = "[", close = "]";
      for (const Value& e : v.as_list().items) parts.push_back(element(e));
      break;
    case Value::Kind::Map:
      open = "map[", close = "]";
      for (const auto& [k, e] : v.as_map().entries) parts.push_back(element(Value::text(k)) + ":" + element(e));
      break;
    case Value::Kind::Record:
      open = "{", close = "}";
      for (const auto& [name, e] : v.as_record().fields) parts.push_back(element(e));
      break;
    default: return element(v);
  }
  std::string out = open;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += parts[i];
  }
  return out + close;
}

// Composites and nil pointers report the type string they were built with, so their name depends
// on the caller.
std::string Value::type_name() const {
  switch (kind()) {
    case Kind::Missing: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::String: return "string";
    case Kind::List: return as_list().type;
    case Kind::Map: return as_map().type;
    case Kind::Record: return as_record().type;
    case Kind::NilPointer: return std::get<NilPointer>(data_).type;
  }
  return "";
}

// Records count as true even when they have no fields. Empty strings, zero numbers, empty lists
// and empty maps count as false.
bool Value::truth() const {
  switch (kind()) {
    case Kind::Missing: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Uint: return as_uint() != 0;
    case Kind::String: return !as_string().empty();
    case Kind::List: return !as_list().items.empty();
    case Kind::Map: return !as_map().entries.empty();
    case Kind::Record: return true;
    case Kind::NilPointer: return false;
  }
  return false;
}

// Strings print without quotes, so a list holding "a b" prints as "[a b]".
std::string Value::format() const {
  switch (kind()) {
    case Kind::Missing:
    case Kind::NilPointer: return "<nil>";
    case Kind::Bool: return as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(as_int());
    case Kind::Uint: return std::to_string(as_uint());
    case Kind::String: return as_string();
    case Kind::List:
    case Kind::Map:
    case Kind::Record: return format_composite(*this, [](const Value& e) { return e.format(); });
  }
  return "";
}

}  // namespace orvalen::tmpl
