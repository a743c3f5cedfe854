// The template engine, as tables of template, data and expected text or
// error. The data mimic a website record: a record with texts, lists, a map
// of texts, an unsigned counter and an optional certificate.

#include "site/template.hpp"

#include <gtest/gtest.h>

using namespace orvalen::tmpl;

namespace {

// The list carries the type name "[]string", which the engine uses when it names types in
// messages.
Value texts(std::vector<std::string> items) {
  std::vector<Value> v;
  for (auto& s : items) v.push_back(Value::text(std::move(s)));
  return Value::list(std::move(v), "[]string");
}

// Without a certificate the field is a nil pointer of type *Certificate: it prints <nil>, is false
// in if and with, and fails on field access.
Value site(bool with_certificate) {
  // The empty CSR and zero LastUpdated make the printed certificate "{ISS PUB KEY  0}", with two
  // spaces where the empty text sits.
  Value cert = with_certificate ? Value::record({{"Issuer", Value::text("ISS")},
                                                 {"Public", Value::text("PUB")},
                                                 {"Private", Value::text("KEY")},
                                                 {"CSR", Value::text("")},
                                                 {"LastUpdated", Value::integer(0)}},
                                                "*Certificate")
                                : Value::nil_pointer("*Certificate");
  // The whole record prints its fields in the order given here, while the map prints with keys
  // sorted (early_hints before force_https) whatever order they are given in; KXnodes is an empty
  // list and so counts as false.
  return Value::record({{"Name", Value::text("example.com")},
                        {"Subdomains", texts({"www", "shop"})},
                        {"Options", Value::map({{"force_https", Value::text("1")}, {"early_hints", Value::text("0")}},
                                               "map[string]string")},
                        {"Status", Value::text("online")},
                        {"Certificate", cert},
                        {"KXnodes", texts({})},
                        {"Version", Value::unsigned_integer(7)}},
                       "Website");
}

// One table row; rows default to success with the certificate present.
struct Case {
  const char* text;
  const char* want;  // the output, or the error text when error is set
  bool error = false;
  bool certificate = true;
};

// Parse and execution both use the name "t", and a failure at either stage goes through the same
// comparison, so an error row passes whichever stage fails.
void run(const Case& c) {
  SCOPED_TRACE(c.text);
  auto set = TemplateSet::parse("t", c.text);
  std::string got;
  bool failed = !set;
  if (set) {
    auto out = set->execute("t", site(c.certificate));
    failed = !out;
    got = out ? *out : out.error().text();
  } else {
    got = set.error().text();
  }
  EXPECT_EQ(failed, c.error) << got;
  if (c.error) {
    // Errors match by substring because the full text carries a "template: t:line:column:" prefix;
    // successful output must match exactly.
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  } else {
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace

// "{{- " and " -}}" remove all white space, newlines included, on their side; "{{-3}}" is the
// number -3 because no blank follows the dash.
TEST(Template, TextTrimmingAndComments) {
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a {{- \" b \" -}} c", "a b c"},
      {"x {{- /* note */ -}} y", "xy"},
      {"{{/* a\nmulti-line note */}}z", "z"},
      {"a\n  {{- .Name}}", "aexample.com"},
      {"{{.Name -}}\n\t x", "example.comx"},
      {"{{-3}}|{{ 3 }}", "-3|3"},
      {"{{\n.Name\n}}", "example.com"},
      {"{{/* open", "unclosed comment", true},
      {"{{/* x */ .Name}}", "comment ends before closing delimiter", true},
      {"{{.Name", "unclosed action", true},
  };
  for (const Case& c : cases) run(c);
}

// Field, map and literal access, and the type names that appear in errors.
TEST(Template, FieldsMapKeysAndValues) {
  const Case cases[] = {
      {"{{.Name}} {{.Status}} {{.Version}}", "example.com online 7"},
      {"{{.Certificate.Public}}", "PUB"},
      {"{{.Options.force_https}}", "1"},
      {"{{.Options.missing}}|{{index .Options \"missing\"}}|", "<no value>||"},
      {"{{.Subdomains}} {{.KXnodes}} {{.Options}}", "[www shop] [] map[early_hints:0 force_https:1]"},
      {"{{.Certificate}}", "{ISS PUB KEY  0}"},
      {"{{.Certificate}}", "<nil>", false, false},
      {"{{$}}", "{example.com [www shop] map[early_hints:0 force_https:1] online {ISS PUB KEY  0} [] 7}"},
      {"{{(.Certificate).Issuer}} {{(index .Subdomains 1)}}", "ISS shop"},
      {"{{'a'}} {{\"\\u00e9\\x41\\n\"}}{{`r\\n`}} {{0x1F}} {{-7}} {{1_000}} {{true}}",
       "97 \xC3\xA9"
       "A\nr\\n 31 -7 1000 true"},
      {"{{.Nope}}", "can't evaluate field Nope in type Website", true},
      {"{{.Name.Length}}", "can't evaluate field Length in type string", true},
      {"{{.Certificate.Public}}", "nil pointer evaluating *Certificate.Public", true, false},
      {"{{.Name 1}}", "Name has arguments but cannot be invoked as function", true},
      {"{{1 2}}", "can't give argument to non-function 1", true},
      {"{{nil}}", "nil is not a command", true},
      {"{{\"a\".X}}", "unexpected . after term", true},
      {"{{1.5}}", "bad number syntax: \"1.5\"", true},
      {"{{\"open}}", "unterminated quoted string", true},
      {"{{.Name#}}", "bad character U+0023 '#'", true},
  };
  for (const Case& c : cases) run(c);
}

// ":=" inside an if declares a new variable that shadows the outer one until {{end}}, while "="
// assigns to the outer one; a variable declared in a block does not exist after it.
TEST(Template, Variables) {
  const Case cases[] = {
      {"{{$x := .Name}}{{$x}}", "example.com"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{with $c := .Certificate}}{{$c.Issuer}}{{end}}", "ISS"},
      {"{{range .Subdomains}}{{.}}.{{$.Name}} {{end}}", "www.example.com shop.example.com "},
      {"{{if true}}{{$y := 1}}{{end}}{{$y}}", "undefined variable \"$y\"", true},
      {"{{$z = 1}}", "undefined variable \"$z\"", true},
      {"{{$a, $b := 1}}", "too many declarations in command", true},
  };
  for (const Case& c : cases) run(c);
}

// False are false, 0, "", an empty list, a missing map value and a nil pointer; the text "0" and a
// non-empty map are true.
TEST(Template, Conditionals) {
  const Case cases[] = {
      {"{{if .Certificate}}tls{{else}}plain{{end}}", "tls"},
      {"{{if .Certificate}}tls{{else}}plain{{end}}", "plain", false, false},
      {"{{if eq .Status \"new\"}}N{{else if eq .Status \"online\"}}O{{else}}X{{end}}", "O"},
      {"{{if false}}1{{else if 0}}2{{else if \"\"}}3{{else if .KXnodes}}4{{else}}5{{end}}", "5"},
      {"{{not 0}} {{not \"\"}} {{not .KXnodes}} {{not .Options.nope}} {{not 1}} {{not \"0\"}} {{not .Options}}",
       "true true true true false false false"},
      {"{{with .Certificate}}{{.Issuer}}{{else}}none{{end}}", "ISS"},
      {"{{with .Certificate}}{{.Issuer}}{{else}}none{{end}}", "none", false, false},
      {"{{with .Certificate}}a{{else with .Name}}{{.}}{{end}}", "example.com", false, false},
      {"{{if}}x{{end}}", "missing value for if", true},
      {"{{if true}}x", "unexpected EOF", true},
      {"{{end}}", "unexpected {{end}}", true},
      {"{{else}}", "unexpected {{else}}", true},
      {"{{if 1}}{{else}}{{else}}{{end}}", "expected end; found {{else}}", true},
  };
  for (const Case& c : cases) run(c);
}

// With two variables range gives index and value, or key and value in sorted key order; with "="
// the outer variables keep the last pair after the loop, 1 and shop; a missing map value ranges as
// empty and takes the else branch.
TEST(Template, Range) {
  const Case cases[] = {
      {"{{range .Subdomains}}[{{.}}]{{else}}none{{end}}", "[www][shop]"},
      {"{{range .KXnodes}}[{{.}}]{{else}}none{{end}}", "none"},
      {"{{range .Options.nope}}x{{else}}absent{{end}}", "absent"},
      {"{{range $i, $v := .Subdomains}}{{$i}}={{$v}};{{end}}", "0=www;1=shop;"},
      {"{{range $k, $v := .Options}}{{$k}}:{{$v}},{{end}}", "early_hints:0,force_https:1,"},
      {"{{range $v := .Subdomains}}{{$v}}{{end}}", "wwwshop"},
      {"{{$i := 9}}{{$v := 9}}{{range $i, $v = .Subdomains}}{{end}}{{$i}}{{$v}}", "1shop"},
      {"{{range .Name}}x{{end}}", "range can't iterate over example.com", true},
      {"{{range $a, $b, $c := .Subdomains}}{{end}}", "too many declarations in range", true},
  };
  for (const Case& c : cases) run(c);
}

// {{template}} without an argument passes no value, so {{.}} prints <no value>; inside a defined
// template $ is the passed argument and the caller's variables are not visible; an empty earlier
// definition may be replaced, a non-empty one may not; recursion stops at depth 1000.
TEST(Template, DefineTemplateAndBlock) {
  const Case cases[] = {
      {"{{define \"a\"}}A{{.}}{{end}}{{template \"a\" .Name}}", "Aexample.com"},
      {"{{define \"a\"}}A{{.}}{{end}}{{template \"a\"}}", "A<no value>"},
      {"{{define \"a\"}}{{$}}{{end}}{{$x := 1}}{{template \"a\" .Status}}", "online"},
      {"{{block \"b\" .Name}}[{{.}}]{{end}}", "[example.com]"},
      {"{{define `a`}}1{{end}}{{define \"a\"}}2{{end}}", "multiple definition of template \"a\"", true},
      {"{{define \"a\"}}{{end}}{{define \"a\"}}2{{end}}{{template \"a\"}}", "2"},
      {"{{template \"zz\"}}", "template \"zz\" not defined", true},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}", "exceeded maximum template depth (1000)", true},
      {"{{define \"a\"}}{{$x}}{{end}}{{$x := 1}}", "undefined variable \"$x\"", true},
      {"{{template .Name}}", "unexpected \".Name\" in template clause", true},
      {"{{if true}}{{define \"x\"}}{{end}}{{end}}", "unexpected <define> in command", true},
  };
  for (const Case& c : cases) run(c);
}

// and and or return the deciding argument itself, not a bool: "and 1 0 2" gives 0 and "or 0 \"\""
// gives "", so nothing prints; both stop early, so .Certificate.Public is never evaluated on the
// nil certificate.
TEST(Template, Functions) {
  // eq with several arguments is true when the first equals any later one; index on text gives a
  // byte as a number, 101 for the first byte of example.com; print puts a space only between two
  // operands that are both non-text, so 1 2 "a" 3 gives "1 2a3"; printf marks mismatched verbs
  // instead of failing; a pipeline passes its value as the last argument, so "a" | printf "%s%s"
  // "b" gives "ba" and index .Subdomains 0 | len is the length of www, 3.
  const Case cases[] = {
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 \"\"}}|", "0 2 x |"},
      {"{{and false .Certificate.Public}} {{or true .Certificate.Public}}", "false true", false, false},
      {"{{eq 1 2 3 1}} {{eq .Status \"online\"}} {{eq .Version 7}} {{ne 1 2}} {{eq .Options.nope \"1\"}}",
       "true true true true false"},
      {"{{eq (index .Options \"force_https\") \"1\"}} {{eq (index .Options \"nope\") \"1\"}}", "true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}} {{lt -1 .Version}} {{gt .Version 8}}",
       "true true true false true false"},
      {"{{len .Subdomains}} {{len .Name}} {{len .Options}} {{len .KXnodes}}", "2 11 2 0"},
      {"{{index .Subdomains 1}} {{index .Options \"force_https\"}} {{index .Name 0}}", "shop 1 101"},
      {"{{print 1 2 \"a\" 3 \"b\" \"c\"}}|{{print}}|{{println \"a\" 1}}", "1 2a3bc||a 1\n"},
      {"{{printf \"%s-%d-%v-%q\" \"x\" 5 true \"y\\n\"}}", "x-5-true-\"y\\n\""},
      {"{{printf \"%d|%s %s\" \"x\" \"a\"}}", "%!d(string=x)|a %!s(MISSING)"},
      {"{{printf \"%s\" \"a\" 1}} {{printf \"%5d|%-3s|%.2s|%%|%q\" 42 \"a\" \"xyz\" 65}}",
       "a%!(EXTRA int=1)    42|a  |xy|%|'A'"},
      {"{{printf \"%x|%x|%x\" \"Ab.\" 255 -16}}", "41622e|ff|-10"},
      {"{{printf \"%v %q %s\" .Subdomains .Subdomains .Certificate}}",
       "[www shop] [\"www\" \"shop\"] {ISS PUB KEY  %!s(int=0)}"},
      {"{{.Name | printf \"%s!\"}} {{\"a\" | printf \"%s%s\" \"b\"}} {{.Subdomains | len}} {{index .Subdomains 0 | "
       "len}}",
       "example.com! ba 2 3"},
      {"{{eq 1 \"1\"}}", "error calling eq: incompatible types for comparison", true},
      {"{{lt true false}}", "error calling lt: invalid type for comparison", true},
      {"{{len 3}}", "error calling len: len of type int", true},
      {"{{index .Subdomains 5}}", "at <index .Subdomains 5>: error calling index: index out of range: 5", true},
      {"{{index .Options 1}}", "error calling index: value has type int; should be string", true},
      {"{{printf 1}}", "wrong type for value; expected string; got int", true},
      {"{{not}}", "wrong number of args for not: want 1 got 0", true},
      {"{{and}}", "wrong number of args for and: want at least 1 got 0", true},
      {"{{nope 1}}", "function \"nope\" not defined", true},
      {"{{\"a\" | \"b\"}}", "non executable command in pipeline stage 2", true},
  };
  for (const Case& c : cases) run(c);
}

// Lines and columns count from 1, and the column is that of the first character inside "{{": in "
// {{.Nope}}" the dot is at column 5; positions inside a defined template count from the start of
// the whole text.
TEST(Template, ErrorsNameFileLineAndColumn) {
  const Case cases[] = {
      {"line one\n  {{.Nope}}",
       "template: t:2:5: executing \"t\" at <.Nope>: can't evaluate field Nope in type Website", true},
      {"ab\n{{if}}{{end}}", "template: t:2:5: missing value for if", true},
      {"{{define \"inner\"}}\n{{.Certificate.Public}}{{end}}{{template \"inner\" .}}",
       "template: t:2:3: executing \"inner\" at <.Certificate.Public>: nil pointer evaluating", true, false},
      {"x\n\n   {{nope}}", "template: t:3:6: function \"nope\" not defined", true},
  };
  for (const Case& c : cases) run(c);
}

TEST(Template, AddedFunctionsAndNamedExecution) {
  FunctionMap extra;
  // The function receives its evaluated arguments as a span and returns either a value or a
  // failure whose text is shown in the execution error.
  extra["twice"] = {1, 1, [](std::span<const Value> a) -> orvalen::Result<Value> {
                      if (a[0].kind() != Value::Kind::String) return orvalen::fail("want text");
                      return Value::text(a[0].as_string() + a[0].as_string());
                    }};
  // The parse name "site.conf" names the top-level template, and each define adds another named
  // template to the same set.
  auto set = TemplateSet::parse("site.conf", "top {{define \"website\"}}{{twice .Name}}{{end}}", extra);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->has("website"));
  EXPECT_TRUE(set->has("site.conf"));
  EXPECT_EQ(set->execute("website", site(true)).value_or("?"), "example.comexample.com");
  // The top-level output leaves out the define's body, leaving only "top ".
  EXPECT_EQ(set->execute("site.conf", site(true)).value_or("?"), "top ");
  const auto missing = set->execute("other", site(true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "template: no template \"other\" associated with template \"site.conf\"");
  const auto bad = TemplateSet::parse("site.conf", "{{twice 1}}", extra)->execute("site.conf", site(true));
  ASSERT_FALSE(bad);
  // A failing added function is reported with the template's position and "error calling twice:"
  // before its own text.
  EXPECT_EQ(bad.error().text(),
            "template: site.conf:1:3: executing \"site.conf\" at <twice 1>: error calling twice: want text");
}
