/*
 * Tests the HTML tokenizer: tag and attribute names, character references in attribute values,
 * text elements whose content hides tags, and constructs skipped as comments. Small inline inputs
 * go through the tags helper. The html5lib tokenizer suite is read from ORVALEN_HTML5LIB_TESTS and
 * compared on start tags only. for_each_test walks every .test JSON file in sorted order, ours
 * runs the Tokenizer from each listed initial state, and the expected start tags are rebuilt from
 * the JSON output. A second test replays the single-reference entries of the two entity files
 * inside an attribute value.
 */
#include "outbound/html_tokenizer.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "base/utf8.hpp"

using namespace orvalen::html;

namespace {

// Start tags as "name a=1 b=2 /" lines, end tags as "/name".
std::vector<std::string> tags(std::string_view input) {
  // Each token before EndOfFile becomes one line; attributes are joined as name=value without
  // quotes, in the order the tokenizer gives them.
  Tokenizer t(input);
  std::vector<std::string> out;
  for (Token tok = t.next(); tok.type != Token::Type::EndOfFile; tok = t.next()) {
    std::string line = tok.type == Token::Type::EndTag ? "/" + tok.name : tok.name;
    if (tok.type == Token::Type::StartTag) {
      for (const auto& a : tok.attributes) line += " " + a.name + "=" + a.value;
      if (tok.self_closing) line += " /";
    }
    out.push_back(line);
  }
  return out;
}

using Tags = std::vector<std::string>;

TEST(HtmlTokenizer, NamesAreLowerCasedAndRepeatedAttributesKeptInOrder) {
  // The unquoted value "x/" keeps the slash, so the tag is not self-closing. The end tag is
  // lower-cased despite the space before ">".
  EXPECT_EQ(tags("<LINK REL=preload Href=\"/a\" href='/b' rel=x/>text</Link >"),
            (Tags{"link rel=preload href=/a href=/b rel=x/", "/link"}))
      << "an unquoted value takes the slash";
  // CR and CRLF are read as LF, also inside quoted values: 'x\r\ny' comes out as "x\ny", and a
  // lone \r separates link from href.
  EXPECT_EQ(tags("<link href=/a />\r\n<link\rhref='x\r\ny'\n/>"), (Tags{"link href=/a /", "link href=x\ny /"}));
  EXPECT_EQ(tags("<link href=/a"), Tags{}) << "a tag cut off by the end of the input is dropped";
}

// Per the cases: a legacy name without ";" decodes before a space but stays literal before "=".
// Unknown names and bare ampersands stay as written. &#65 decodes without ";", while &#0;,
// &#xD800; and &#x110000; all give the same three bytes, and a lone "&#" is kept.
TEST(HtmlTokenizer, CharacterReferencesInAttributeValuesAreDecoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a?x=1&amp;y=2", "/a?x=1&y=2"},
      {"&lt;&gt;&quot;&AMP;&amp", "<>\"&&"},
      {"?a=1&copy=2&copy;&notit;&not x", "?a=1&copy=2\xC2\xA9&notit;\xC2\xAC x"},  // legacy names without ";"
      {"&nosuch;&&;& x", "&nosuch;&&;& x"},
      {"&#x41;&#65&#X42;&#0;&#x80;&#xD800;&#x110000;&#", "AAB\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD&#"},
      {"&#xz&#;", "&#xz&#;"},
      {"&NotNestedGreaterGreater;&nGt;",
       "\xE2\xAA\xA2\xCC\xB8\xE2\x89\xAB\xE2\x83\x92"},  // the longest name; two code points
  };
  // Each case runs inside double and single quotes alike.
  for (const auto& [raw, want] : cases) {
    for (const char* quote : {"\"", "'"}) {
      const std::string input = "<link href=" + std::string(quote) + raw + quote + ">";
      EXPECT_EQ(tags(input), Tags{"link href=" + want}) << input;
    }
  }
  // In an unquoted value, &not runs straight into "x", so it stays literal as it does in quoted
  // ones.
  EXPECT_EQ(tags("<link href=a&amp;b&notx=1>"), Tags{"link href=a&b&notx=1"}) << "unquoted";
}

TEST(HtmlTokenizer, TextElementsHideTheTagsInside) {
  EXPECT_EQ(
      tags("<script><link href=/s></script ><NOSCRIPT><link href=/n></noscript>"
           "<title><link></title><textarea><link></textarea><style><link></style>"
           "<xmp><link></xmp><iframe><link></iframe><noembed><link></noembed><noframes><link></noframes>"
           "<link href=/real>"),
      (Tags{"script", "/script", "noscript", "/noscript", "title", "/title", "textarea", "/textarea", "style", "/style",
            "xmp", "/xmp", "iframe", "/iframe", "noembed", "/noembed", "noframes", "/noframes", "link href=/real"}));
  // </script> inside style is text, so the link after it is hidden too.
  EXPECT_EQ(tags("<style></script><link href=/x></style><link href=/y>"), (Tags{"style", "/style", "link href=/y"}))
      << "only the element's own end tag ends its text";
  // The inner <script> after "<!--" puts the tokenizer into a double-escaped state. The first
  // </script> only leaves it and the second ends the element, so "-->" is text and the third end
  // tag comes out as a stray token.
  EXPECT_EQ(tags("<script><!--<script></script><link href=/x></script>--></script><link href=/after>"),
            (Tags{"script", "/script", "/script", "link href=/after"}))
      << "a script inside an escaped comment keeps the first end tag";
  EXPECT_EQ(tags("<plaintext><link href=/p></plaintext>"), Tags{"plaintext"});
  // A self-closing script tag still hides what follows up to </script>.
  EXPECT_EQ(tags("<script/><link href=/x></script>"), (Tags{"script /", "/script"}));
}

// The link inside the doctype's quoted string is hidden, as are those inside "<? ... >" and
// "<![CDATA[...". "<!-->", "<!--a--!>", "</ >" and "<!--->" each close at once, so /1 and /2 are
// seen.
TEST(HtmlTokenizer, CommentsDoctypesAndBogusCommentsAreSkipped) {
  EXPECT_EQ(tags("<!DOCTYPE html \"<link>\"><!-- <link href=/c> --><!--><link href=/1>"
                 "<? <link href=/q> ><![CDATA[<x>]]><!--a--!><link href=/2></ ><!--->-- -->"),
            (Tags{"link href=/1", "link href=/2"}));
}

// The html5lib tokenizer tests, read in place. Each test lists the tokens it
// expects; the start tags among them (name, attributes with repeats dropped,
// self-closing flag) must equal ours.
class Html5libTokenizerTests : public ::testing::Test {
 protected:
  // The defaulted == compares attributes in order, so both sides must list them the same way.
  struct StartTag {
    std::string name;
    std::vector<Attribute> attributes;
    bool self_closing = false;
    bool operator==(const StartTag&) const = default;
  };

  // The second round of unescaping of "doubleEscaped" tests: \uHHHH to UTF-8
  // (lone surrogates as their three bytes, like any other code point).
  static std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u') {
        const unsigned cp = std::stoul(std::string(s.substr(i + 2, 4)), nullptr, 16);
        orvalen::utf8::append(out, cp);
        i += 5;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  static std::optional<State> state_named(std::string_view name) {
    if (name == "Data state") return State::Data;
    if (name == "PLAINTEXT state") return State::PLAINTEXT;
    if (name == "RCDATA state") return State::RCDATA;
    if (name == "RAWTEXT state") return State::RAWTEXT;
    if (name == "Script data state") return State::ScriptData;
    // A nullopt makes the caller count the run as skipped rather than failed.
    return std::nullopt;  // "CDATA section state": only inside foreign content, which we never enter
  }

  // Calls f(file name, test, unescape-if-double-escaped) for every test of
  // every file.
  template <typename F>
  static void for_each_test(F f) {
    // GTEST_SKIP here returns only from this helper, so each test body checks IsSkipped()
    // afterwards before reporting.
    const std::filesystem::path dir = ORVALEN_HTML5LIB_TESTS;
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "html5lib tokenizer tests not found at " << dir;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".test") files.push_back(e.path());
    // Sorted so files, and thus the failures listed, come in the same order on every run.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << dir;
    simdjson::dom::parser parser;
    for (const auto& file : files) {
      simdjson::dom::element doc;
      ASSERT_EQ(parser.load(file.string()).get(doc), simdjson::SUCCESS) << file;
      for (const auto [group, list] : doc.get_object()) {
        for (const simdjson::dom::element test : list.get_array()) {
          // The text lambda undoes the second escaping only for tests flagged doubleEscaped. It is
          // applied to input, tag names, attribute names and values, and lastStartTag alike.
          const bool double_escaped = test["doubleEscaped"].is_bool() && test["doubleEscaped"].get_bool().value();
          const auto text = [double_escaped](std::string_view s) {
            return double_escaped ? unescape(s) : std::string(s);
          };
          f(file.filename().string(), test, text);
        }
      }
    }
  }

  // last_start_tag lets an end tag close the RCDATA, RAWTEXT or script-data state the test starts
  // in. Repeated attributes are dropped keeping the first, to match the expected tokens.
  static std::vector<StartTag> ours(const std::string& input, State state, const std::string& last_start_tag) {
    Tokenizer t(input);
    t.start_in(state, last_start_tag);
    // The tests play the tokenizer alone: no tree builder switches states.
    t.set_switch_to_text_states(false);
    std::vector<StartTag> out;
    for (Token tok = t.next(); tok.type != Token::Type::EndOfFile; tok = t.next()) {
      if (tok.type != Token::Type::StartTag) continue;
      StartTag s{tok.name, {}, tok.self_closing};
      for (auto& a : tok.attributes) {
        const bool repeat =
            std::any_of(s.attributes.begin(), s.attributes.end(), [&](const Attribute& b) { return b.name == a.name; });
        if (!repeat) s.attributes.push_back(std::move(a));
      }
      out.push_back(std::move(s));
    }
    return out;
  }
};

TEST_F(Html5libTokenizerTests, StartTagsMatchTheExpectedTokens) {
  int runs = 0, passed = 0, skipped = 0;
  std::vector<std::string> failures;
  for_each_test([&](const std::string& file, simdjson::dom::element test, auto text) {
    const std::string input = text(test["input"].get_string().value());
    std::string last_start_tag;
    if (test["lastStartTag"].is_string()) last_start_tag = text(test["lastStartTag"].get_string().value());

    std::vector<StartTag> want;
    for (const simdjson::dom::element token : test["output"].get_array()) {
      const simdjson::dom::array t = token.get_array();
      if (t.at(0).get_string().value() != "StartTag") continue;
      // An expected start tag is ["StartTag", name, attributes, self-closing?]; the flag is read
      // only when present, otherwise false.
      StartTag s{text(t.at(1).get_string().value()), {}, t.size() > 3 && t.at(3).get_bool().value()};
      for (const auto [name, value] : t.at(2).get_object())
        s.attributes.push_back({text(name), text(value.get_string().value())});
      want.push_back(std::move(s));
    }

    // A test without initialStates runs once, from the Data state.
    std::vector<std::string_view> states{"Data state"};
    if (test["initialStates"].is_array()) {
      states.clear();
      for (const auto s : test["initialStates"].get_array()) states.push_back(s.get_string().value());
    }
    for (const std::string_view state_name : states) {
      const auto state = state_named(state_name);
      if (!state) {
        ++skipped;
        continue;
      }
      ++runs;
      if (ours(input, *state, last_start_tag) == want) {
        ++passed;
      } else {
        failures.push_back(file + ": " + std::string(test["description"].get_string().value()) + " (" +
                           std::string(state_name) + ")");
      }
    }
  });
  if (IsSkipped()) return;
  std::printf("html5lib tokenizer tests: %d of %d runs pass; %d runs in the CDATA section state not run\n", passed,
              runs, skipped);
  // At most 30 failures are reported one by one; the totals follow from the EXPECTs below.
  for (std::size_t i = 0; i < failures.size() && i < 30; ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(passed, runs);
  // Guards against a directory that holds too few tests, so a nearly empty suite cannot pass.
  EXPECT_GT(runs, 6000);
}

// The tests of single references in text (each name of the table with and
// without ";", and the numeric rules), replayed inside an attribute value,
// where a reference that makes up the whole text decodes the same.
TEST_F(Html5libTokenizerTests, WholeReferencesDecodeInAttributesAsInText) {
  // Matches a reference that is the whole input, e.g. "&amp;", "&#x41" or "&copy", with or without
  // the final ";".
  const std::regex whole_reference("&(#[xX]?[0-9A-Fa-f]+|[A-Za-z0-9]+);?");
  int runs = 0, passed = 0;
  std::vector<std::string> failures;
  for_each_test([&](const std::string& file, simdjson::dom::element test, auto text) {
    const std::string input = text(test["input"].get_string().value());
    const simdjson::dom::array output = test["output"].get_array();
    if (file != "namedEntities.test" && file != "numericEntities.test") return;
    // Skips tests with their own initial states, inputs that are not one whole reference, and
    // outputs of more than one token.
    if (test["initialStates"].is_array() || !std::regex_match(input, whole_reference) || output.size() != 1) return;
    const simdjson::dom::array token = output.at(0).get_array();
    if (token.at(0).get_string().value() != "Character") return;
    ++runs;
    // The reference sits between double quotes, so the character that follows it is the closing
    // quote, not an "=" or alphanumeric that would keep it literal.
    Tokenizer t("<x y=\"" + input + "\">");
    const Token tok = t.next();
    const std::string want = text(token.at(1).get_string().value());
    if (tok.attributes.size() == 1 && tok.attributes[0].value == want) {
      ++passed;
    } else {
      failures.push_back(file + ": " + input);
    }
  });
  if (IsSkipped()) return;
  std::printf("references in attribute values: %d of %d pass\n", passed, runs);
  for (std::size_t i = 0; i < failures.size() && i < 30; ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(passed, runs);
  EXPECT_GT(runs, 4000);
}

}  // namespace
