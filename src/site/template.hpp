#pragma once
// A text template engine with the syntax and semantics of Go's text/template,
// for the subset that site templates use: text and actions with trimming and
// comments; define, template and block; pipelines, fields, map keys and
// variables; if, else if, range, with; the comparison, logic, length, index
// and print functions, plus functions that the caller adds. Values are
// written as they are, without escaping of any kind.
//
// A file is parsed once into named templates; executing one walks its tree
// over a Value. Errors name the file, line and column (1-based, in bytes).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace orvalen::tmpl {

// The data a template sees. Lists, maps and records are shared immutable
// parts, so copying a Value is cheap.
class Value {
 public:
  struct List {
    std::string type;  // as errors and %v name it, e.g. "[]string"
    std::vector<Value> items;
  };
  struct Map {  // keys in ascending byte order, as range visits them
    std::string type;
    std::map<std::string, Value> entries;
  };
  struct Record {  // a record with named fields in declaration order
    std::string type;
    std::vector<std::pair<std::string, Value>> fields;
  };
  struct NilPointer {  // an absent record, such as a missing certificate
    std::string type;
  };

  enum class Kind { Missing, Bool, Int, Uint, String, List, Map, Record, NilPointer };

  // Missing: no value at all (an absent map key, the nil constant).
  Value() = default;
  static Value boolean(bool b) { return Value(Data(b)); }
  static Value integer(std::int64_t i) { return Value(Data(i)); }
  static Value unsigned_integer(std::uint64_t u) { return Value(Data(u)); }
  static Value text(std::string s) { return Value(Data(std::move(s))); }
  static Value list(std::vector<Value> items, std::string type = "[]interface {}");
  static Value map(std::map<std::string, Value> entries, std::string type = "map[string]interface {}");
  static Value record(std::vector<std::pair<std::string, Value>> fields, std::string type);
  static Value nil_pointer(std::string type) { return Value(Data(NilPointer{std::move(type)})); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool missing() const { return kind() == Kind::Missing; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(data_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(data_); }
  const Record& as_record() const { return *std::get<std::shared_ptr<const Record>>(data_); }

  // The type's name as messages give it: "string", "int", "[]string", ...
  std::string type_name() const;

  // Go's truth: false, 0, "", an empty list or map, a nil pointer and no
  // value are false; everything else is true.
  bool truth() const;

  // The default text form (fmt's %v): "[a b]", "map[k:v]", "{f1 f2}",
  // "<nil>" for no value and for a nil pointer.
  std::string format() const;

 private:
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, std::string, std::shared_ptr<const List>,
                            std::shared_ptr<const Map>, std::shared_ptr<const Record>, NilPointer>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

// A function callable from templates: the arguments already evaluated (a
// pipeline's value comes last). An error ends the execution with
// "error calling <name>: <text>".
using Function = std::function<Result<Value>(std::span<const Value> args)>;

struct FunctionDef {
  int min_args = 0;
  int max_args = -1;  // -1: any number from min_args on
  Function call;
};

// Functions added to the built-in ones (and, or, not, eq, ne, lt, le, gt, ge,
// len, index, print, printf, println), by name; an added one wins.
using FunctionMap = std::map<std::string, FunctionDef, std::less<>>;

struct Tree;  // one parsed template

// The templates of one file: its top level under the file's name, and one
// per define or block.
class TemplateSet {
 public:
  // Parses text; file_name names the top-level template and every error.
  // Unknown functions and undefined variables are parse errors.
  static Result<TemplateSet> parse(std::string_view file_name, std::string_view text, FunctionMap functions = {});

  // Runs the template called name over data and returns its output.
  Result<std::string> execute(std::string_view name, const Value& data) const;

  bool has(std::string_view name) const;

  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;
  ~TemplateSet();

  struct Impl;  // the parsed file; known only inside the engine

 private:
  TemplateSet();
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalen::tmpl
