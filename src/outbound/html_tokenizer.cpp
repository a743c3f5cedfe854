/*
 * Turns an HTML page into its start and end tags, following the standard's tokenizer states but
 * building no text, comment or doctype tokens; tag and attribute names are lower-cased and
 * attribute values get character references decoded. The constructor normalises line ends once;
 * each next() then steps from state_, moving pos_ over input_, until emit_tag sets emitted_, and
 * hands back token_. When switch_text_states_ is set, start tags such as script or title enter a
 * text state that only an end tag passing appropriate_end_tag() leaves, with text_state_ and temp_
 * carrying state between steps. At the end of input each call yields an empty token.
 */
#include "outbound/html_tokenizer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"
#include "outbound/html_entities.hpp"

namespace orvalen::html {

// The standard's states, less those whose only effect is on the text of
// comments and doctypes (which are dropped): every doctype state ends at the
// first ">", and the comment less-than-sign states never change where a
// comment ends.
enum class Tokenizer::St : unsigned char {
  Data,
  RCDATA,
  RAWTEXT,
  ScriptData,
  PLAINTEXT,
  TagOpen,
  EndTagOpen,
  TagName,
  RCDATALessThan,
  RAWTEXTLessThan,
  TextEndTagOpen,  // RCDATA, RAWTEXT, script data and script data escaped alike
  TextEndTagName,
  ScriptLessThan,
  ScriptEscapeStart,
  ScriptEscapeStartDash,
  ScriptEscaped,
  ScriptEscapedDash,
  ScriptEscapedDashDash,
  ScriptEscapedLessThan,
  ScriptDoubleEscapeStart,
  ScriptDoubleEscaped,
  ScriptDoubleEscapedDash,
  ScriptDoubleEscapedDashDash,
  ScriptDoubleEscapedLessThan,
  ScriptDoubleEscapeEnd,
  BeforeAttrName,
  AttrName,
  AfterAttrName,
  BeforeAttrValue,
  AttrValueDoubleQuoted,
  AttrValueSingleQuoted,
  AttrValueUnquoted,
  AfterAttrValueQuoted,
  SelfClosingStartTag,
  BogusComment,
  MarkupDeclarationOpen,
  CommentStart,
  CommentStartDash,
  Comment,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  Doctype,
  // Terminal within next(): no transition there leaves it, so each later call returns an empty
  // token.
  EndOfFile,
};

namespace {

// Outside the 0..255 range that consume() returns for bytes, so it never collides with a real
// byte, NUL included.
constexpr int kEOF = -1;
// Written in place of NUL in tag and attribute names and values, and for numeric references to
// zero, to surrogates or past U+10FFFF.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// CR is absent because normalise_newlines has already turned every CR into LF; vertical tab is not
// whitespace here.
bool is_space(int c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ';
}
bool is_upper(int c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(int c) {
  return c >= 'a' && c <= 'z';
}
bool is_alpha(int c) {
  return is_upper(c) || is_lower(c);
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(int c) {
  return is_alpha(c) || is_digit(c);
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// ASCII only: bytes of multi-byte UTF-8 sequences pass through unchanged, so non-ASCII names keep
// their case.
char lower(int c) {
  return static_cast<char>(is_upper(c) ? c + ('a' - 'A') : c);
}

// Only a is lowered, so b must already be lower-case, as the literal "doctype" is.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

// Line ends as the standard's input preprocessing leaves them: CR LF and
// lone CR become LF.
std::string normalise_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      // A CR followed by LF gives one LF: "a\r\r\nb" becomes "a\n\nb", the lone CR and the CR LF
      // pair each giving one LF.
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// What a numeric reference to 0x80..0x9F stands for (windows-1252), 0 where
// the number stays as it is.
constexpr std::uint16_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

// pos_ indexes the normalised text, so positions sit earlier than in the caller's text wherever CR
// LF pairs were merged.
Tokenizer::Tokenizer(std::string_view input) : input_(normalise_newlines(input)), state_(St::Data) {}

// Sets the state the following next() runs from, and the start-tag name on record, as emit_tag
// would after a real start tag.
void Tokenizer::start_in(State state, std::string last_start_tag) {
  switch (state) {
    case State::Data: state_ = St::Data; break;
    case State::RCDATA: state_ = St::RCDATA; break;
    case State::RAWTEXT: state_ = St::RAWTEXT; break;
    case State::ScriptData: state_ = St::ScriptData; break;
    case State::PLAINTEXT: state_ = St::PLAINTEXT; break;
  }
  last_start_tag_ = std::move(last_start_tag);
}

int Tokenizer::consume() {
  if (pos_ >= input_.size()) {
    ++pos_;  // so that reconsume() after EOF stays at EOF
    return kEOF;
  }
  // Bytes come back as 0..255 through unsigned char, never negative, so they are told apart from
  // kEOF.
  return static_cast<unsigned char>(input_[pos_++]);
}

bool Tokenizer::next_is_alnum() const {
  return pos_ < input_.size() && is_alnum(input_[pos_]);
}

void Tokenizer::begin_tag(Token::Type type) {
  // Resets every field, so the name, attributes and self-closing flag of a tag abandoned earlier
  // do not leak into the new one.
  token_ = Token{};
  token_.type = type;
}

void Tokenizer::begin_attribute() {
  token_.attributes.emplace_back();
}

void Tokenizer::emit_tag() {
  // Ends the loop in next() after this step; the state falls back to Data before
  // switch_after_start_tag may replace it.
  emitted_ = true;
  state_ = St::Data;
  if (token_.type == Token::Type::StartTag) {
    // Only start tags are recorded; end tags leave last_start_tag_ as it was.
    last_start_tag_ = token_.name;
    if (switch_text_states_) switch_after_start_tag();
  }
}

// What the tree builder does after these start tags in an HTML document with
// scripting enabled: their contents are text up to their own end tag.
void Tokenizer::switch_after_start_tag() {
  const std::string& n = token_.name;
  // Names are already lower-cased, so "TITLE" matches too; any other name keeps the Data state
  // emit_tag has just set.
  if (n == "title" || n == "textarea") {
    state_ = St::RCDATA;
  } else if (n == "style" || n == "xmp" || n == "iframe" || n == "noembed" || n == "noframes" || n == "noscript") {
    state_ = St::RAWTEXT;
  } else if (n == "script") {
    state_ = St::ScriptData;
  } else if (n == "plaintext") {
    state_ = St::PLAINTEXT;
  }
}

void Tokenizer::attribute_character_reference() {
  // Called with "&" consumed. Value states are only reached after begin_attribute, so attributes
  // is not empty, and nothing below adds one, so this reference stays valid.
  std::string& value = token_.attributes.back().value;
  if (pos_ < input_.size() && input_[pos_] == '#') {
    ++pos_;
    numeric_character_reference();
    return;
  }
  // "&" before a space, a quote, a non-ASCII byte or the end of input is kept as a literal "&".
  if (!next_is_alnum()) {
    value.push_back('&');
    return;
  }
  // The longest name in the table that the input starts with.
  std::size_t run = 0;
  // The run is letters and digits plus one closing ";", capped at the longest table name: for
  // "&amp;x" it is 4 ("amp;"), for "&notit;" 6 ("notit;").
  while (run < kLongestNamedReference && pos_ + run < input_.size()) {
    const char c = input_[pos_ + run];
    if (is_alnum(c)) {
      ++run;
      continue;
    }
    if (c == ';') ++run;
    break;
  }
  // Tries the longest prefix first: for "notit;" the lengths 6, 5 and 4 find nothing and 3 finds
  // the legacy "not"; "i" follows, so the value keeps "&not" and "it;" is read as ordinary
  // characters.
  for (std::size_t len = run; len > 0; --len) {
    const std::string_view name = std::string_view(input_).substr(pos_, len);
    const auto decoded = named_reference(name);
    if (!decoded) continue;
    pos_ += len;
    // In attribute values a legacy reference without ";" that runs on into
    // "=" or a letter or digit is left as written ("?a=1&copy=2").
    if (name.back() != ';' && (next_is_alnum() || (pos_ < input_.size() && input_[pos_] == '='))) {
      // pos_ is already past the name, so the characters after it join the value as they are.
      value.push_back('&');
      value.append(name);
    } else {
      value.append(*decoded);
    }
    return;
  }
  // No such name: the "&" stays, and the letters and digits after it are
  // ordinary characters of the value.
  value.push_back('&');
}

void Tokenizer::numeric_character_reference() {
  std::string& value = token_.attributes.back().value;
  // Kept so a reference with no digits can be undone: for "&#xg" pos_ returns to the "x", which is
  // then read as an ordinary character.
  const std::size_t after_hash = pos_;
  bool hex = false;
  if (pos_ < input_.size() && (input_[pos_] == 'x' || input_[pos_] == 'X')) {
    hex = true;
    ++pos_;
  }
  const std::size_t digits = pos_;
  // The cap below keeps code at or under 0x110000, so code * 16 + 15 stays far inside 32 bits:
  // "&#x1100000000;" ends at 0x110000 and gives U+FFFD.
  std::uint32_t code = 0;
  // Decimal references stop at the first non-digit, so "&#12a" reads 12 and leaves "a" for the
  // value.
  while (pos_ < input_.size() && (hex ? is_hex(input_[pos_]) : is_digit(input_[pos_]))) {
    const char c = input_[pos_++];
    const std::uint32_t d = is_digit(c) ? c - '0' : (lower(c) - 'a' + 10);
    // Saturate: every number past the last code point means U+FFFD anyway.
    code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + d, 0x110000);
  }
  if (pos_ == digits) {
    // "&#" or "&#x" without digits stays as written.
    pos_ = after_hash;
    value.append("&#");
    return;
  }
  // The ";" is optional and consumed only when present; "&#65" and "&#65;" both give "A".
  if (pos_ < input_.size() && input_[pos_] == ';') ++pos_;
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    value.append(kReplacement);
    return;
  }
  // Only 0x80..0x9F consult the table, at index code - 0x80 ("&#150;" is 0x96, slot 22); a zero
  // slot keeps the number as it is.
  if (code >= 0x80 && code <= 0x9F && kC1Replacements[code - 0x80] != 0) code = kC1Replacements[code - 0x80];
  utf8::append(value, code);
}

// Each pass handles one state step; text, comments, doctypes and malformed markup move pos_
// without emitting, so one call may cover much of the page. A tag cut off by the end of input is
// never emitted and the call returns an empty token.
Token Tokenizer::next() {
  emitted_ = false;
  while (!emitted_) {
    switch (state_) {
      case St::Data: {
        // Text between tags yields nothing, so the scan jumps to the next "<"; with none left the
        // rest of the input is skipped.
        const std::size_t lt = pos_ < input_.size() ? input_.find('<', pos_) : std::string::npos;
        if (lt == std::string::npos) {
          pos_ = input_.size();
          state_ = St::EndOfFile;
        } else {
          pos_ = lt + 1;
          state_ = St::TagOpen;
        }
        break;
      }
      case St::RCDATA:
      case St::RAWTEXT:
      case St::ScriptData: {
        // Character references in RCDATA are not decoded, since the text is dropped; only a "<"
        // can lead to the end tag that closes the element.
        const std::size_t lt = pos_ < input_.size() ? input_.find('<', pos_) : std::string::npos;
        if (lt == std::string::npos) {
          pos_ = input_.size();
          state_ = St::EndOfFile;
        } else {
          pos_ = lt + 1;
          state_ = state_ == St::RCDATA    ? St::RCDATALessThan
                   : state_ == St::RAWTEXT ? St::RAWTEXTLessThan
                                           : St::ScriptLessThan;
        }
        break;
      }
      // Nothing ends plain text, not even "</plaintext>", so the rest of the input is skipped.
      case St::PLAINTEXT:
        pos_ = input_.size();
        state_ = St::EndOfFile;
        break;
      case St::TagOpen: {
        const int c = consume();
        if (c == '!') {
          state_ = St::MarkupDeclarationOpen;
        } else if (c == '/') {
          state_ = St::EndTagOpen;
        } else if (is_alpha(c)) {
          begin_tag(Token::Type::StartTag);
          // Reconsumed so TagName reads the first letter too and lowers it with the rest.
          reconsume();
          state_ = St::TagName;
        } else if (c == '?') {
          reconsume();
          state_ = St::BogusComment;
        } else {
          // Anything else, e.g. "< " or "<3", leaves the "<" as text; at EOF the reconsume lets
          // Data find no input and end.
          reconsume();
          state_ = St::Data;
        }
        break;
      }
      case St::EndTagOpen: {
        const int c = consume();
        if (is_alpha(c)) {
          begin_tag(Token::Type::EndTag);
          reconsume();
          state_ = St::TagName;
        } else if (c == '>') {
          // "</>" is dropped whole, with no token.
          state_ = St::Data;
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          reconsume();
          state_ = St::BogusComment;
        }
        break;
      }
      case St::TagName: {
        const int c = consume();
        if (is_space(c)) {
          state_ = St::BeforeAttrName;
        } else if (c == '/') {
          state_ = St::SelfClosingStartTag;
        } else if (c == '>') {
          emit_tag();
        } else if (c == 0) {
          token_.name.append(kReplacement);
        } else if (c == kEOF) {
          // Unfinished tag at the end of input: token_ is left unemitted.
          state_ = St::EndOfFile;
        } else {
          token_.name.push_back(lower(c));
        }
        break;
      }
      case St::RCDATALessThan:
      case St::RAWTEXTLessThan: {
        const St text = state_ == St::RCDATALessThan ? St::RCDATA : St::RAWTEXT;
        const int c = consume();
        if (c == '/') {
          text_state_ = text;
          state_ = St::TextEndTagOpen;
        } else {
          reconsume();
          state_ = text;
        }
        break;
      }
      case St::TextEndTagOpen: {
        const int c = consume();
        // A peek: the byte is put back in both branches, so a letter is read again by
        // TextEndTagName and anything else is text of text_state_.
        reconsume();
        if (is_alpha(c)) {
          begin_tag(Token::Type::EndTag);
          state_ = St::TextEndTagName;
        } else {
          state_ = text_state_;
        }
        break;
      }
      case St::TextEndTagName: {
        const int c = consume();
        // At a space, "/" or ">" the tag counts only when appropriate_end_tag() holds; otherwise
        // the characters read are text.
        if (is_alpha(c)) {
          token_.name.push_back(lower(c));
        } else if (is_space(c) && appropriate_end_tag()) {
          state_ = St::BeforeAttrName;
        } else if (c == '/' && appropriate_end_tag()) {
          state_ = St::SelfClosingStartTag;
        } else if (c == '>' && appropriate_end_tag()) {
          emit_tag();
        } else {
          // Not this element's end tag: "</" and the name are text.
          reconsume();
          // Reconsumed so the byte that broke the name, e.g. a "<", is scanned again and can start
          // another end tag.
          state_ = text_state_;
        }
        break;
      }
      case St::ScriptLessThan: {
        const int c = consume();
        if (c == '/') {
          text_state_ = St::ScriptData;
          state_ = St::TextEndTagOpen;
        } else if (c == '!') {
          state_ = St::ScriptEscapeStart;
        } else {
          reconsume();
          state_ = St::ScriptData;
        }
        break;
      }
      case St::ScriptEscapeStart:
      case St::ScriptEscapeStartDash: {
        const int c = consume();
        if (c == '-') {
          // Two dashes after "<!" enter escaped-dash-dash, so "<!-->" inside a script returns
          // straight to script data.
          state_ = state_ == St::ScriptEscapeStart ? St::ScriptEscapeStartDash : St::ScriptEscapedDashDash;
        } else {
          reconsume();
          state_ = St::ScriptData;
        }
        break;
      }
      case St::ScriptEscaped:
      case St::ScriptEscapedDash:
      case St::ScriptEscapedDashDash:
      case St::ScriptDoubleEscaped:
      case St::ScriptDoubleEscapedDash:
      case St::ScriptDoubleEscapedDashDash: {
        // The escaped and the double-escaped states step alike between
        // their plain, dash and dash-dash forms.
        const bool twice = state_ == St::ScriptDoubleEscaped || state_ == St::ScriptDoubleEscapedDash ||
                           state_ == St::ScriptDoubleEscapedDashDash;
        const St plain = twice ? St::ScriptDoubleEscaped : St::ScriptEscaped;
        const St dash = twice ? St::ScriptDoubleEscapedDash : St::ScriptEscapedDash;
        const St dash_dash = twice ? St::ScriptDoubleEscapedDashDash : St::ScriptEscapedDashDash;
        const int c = consume();
        if (c == '-') {
          // A dash moves plain to dash and dash to dash-dash, and further dashes stay at
          // dash-dash, so any run of two or more dashes then ">" leaves the escape.
          state_ = state_ == plain ? dash : dash_dash;
        } else if (c == '<') {
          state_ = twice ? St::ScriptDoubleEscapedLessThan : St::ScriptEscapedLessThan;
        } else if (c == '>' && state_ == dash_dash) {
          // From the double-escaped dash-dash state too, "-->" leaves both escapes at once.
          state_ = St::ScriptData;
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          state_ = plain;
        }
        break;
      }
      case St::ScriptEscapedLessThan: {
        const int c = consume();
        if (c == '/') {
          text_state_ = St::ScriptEscaped;
          state_ = St::TextEndTagOpen;
        } else if (is_alpha(c)) {
          temp_.clear();
          reconsume();
          state_ = St::ScriptDoubleEscapeStart;
        } else {
          reconsume();
          state_ = St::ScriptEscaped;
        }
        break;
      }
      case St::ScriptDoubleEscapeStart:
      case St::ScriptDoubleEscapeEnd: {
        const bool start = state_ == St::ScriptDoubleEscapeStart;
        const int c = consume();
        if (is_space(c) || c == '/' || c == '>') {
          // Entering with exactly "script" doubles the escape and leaving with it returns to the
          // single escape: inside a script, "<!--<script>" enters the double escape and a
          // following "</script>" only returns to the single one.
          const bool script = temp_ == "script";
          state_ = start == script ? St::ScriptDoubleEscaped : St::ScriptEscaped;
        } else if (is_alpha(c)) {
          temp_.push_back(lower(c));
        } else {
          reconsume();
          // The name was not a whole word, so the state before the "<" resumes and reads the byte
          // again.
          state_ = start ? St::ScriptEscaped : St::ScriptDoubleEscaped;
        }
        break;
      }
      case St::ScriptDoubleEscapedLessThan: {
        const int c = consume();
        if (c == '/') {
          temp_.clear();
          state_ = St::ScriptDoubleEscapeEnd;
        } else {
          reconsume();
          state_ = St::ScriptDoubleEscaped;
        }
        break;
      }
      case St::BeforeAttrName: {
        const int c = consume();
        if (is_space(c)) break;
        reconsume();
        // "/", ">" and end of input go to AfterAttrName without starting an attribute, so "<a >"
        // has none.
        if (c == '/' || c == '>' || c == kEOF) {
          state_ = St::AfterAttrName;
        } else if (c == '=') {
          // An attribute name may start with "=".
          begin_attribute();
          // The "=" is consumed here as the name's first character, since AttrName would take it
          // as the start of a value: "<a =x>" gets an attribute named "=x" with no value.
          token_.attributes.back().name.push_back('=');
          ++pos_;
          state_ = St::AttrName;
        } else {
          begin_attribute();
          state_ = St::AttrName;
        }
        break;
      }
      case St::AttrName: {
        const int c = consume();
        if (is_space(c) || c == '/' || c == '>' || c == kEOF) {
          reconsume();
          state_ = St::AfterAttrName;
        } else if (c == '=') {
          state_ = St::BeforeAttrValue;
        } else if (c == 0) {
          token_.attributes.back().name.append(kReplacement);
        } else {
          // A repeated name adds another attribute; nothing here merges or drops duplicates.
          token_.attributes.back().name.push_back(lower(c));
        }
        break;
      }
      case St::AfterAttrName: {
        const int c = consume();
        if (is_space(c)) break;
        if (c == '/') {
          state_ = St::SelfClosingStartTag;
        } else if (c == '=') {
          state_ = St::BeforeAttrValue;
        } else if (c == '>') {
          emit_tag();
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          // A name after spaces starts a new attribute: "<a x y=1>" gives x with an empty value,
          // then y.
          begin_attribute();
          reconsume();
          state_ = St::AttrName;
        }
        break;
      }
      case St::BeforeAttrValue: {
        const int c = consume();
        if (is_space(c)) break;
        if (c == '"') {
          state_ = St::AttrValueDoubleQuoted;
        } else if (c == '\'') {
          state_ = St::AttrValueSingleQuoted;
        } else if (c == '>') {
          emit_tag();
        } else {
          reconsume();
          state_ = St::AttrValueUnquoted;
        }
        break;
      }
      case St::AttrValueDoubleQuoted:
      case St::AttrValueSingleQuoted:
      case St::AttrValueUnquoted: {
        const bool unquoted = state_ == St::AttrValueUnquoted;
        // quote is unused when unquoted; there only spaces and ">" end the value, so quotes and
        // "=" inside it are kept.
        const int quote = state_ == St::AttrValueDoubleQuoted ? '"' : '\'';
        const int c = consume();
        if (!unquoted && c == quote) {
          state_ = St::AfterAttrValueQuoted;
        } else if (unquoted && is_space(c)) {
          state_ = St::BeforeAttrName;
        } else if (unquoted && c == '>') {
          emit_tag();
        } else if (c == '&') {
          attribute_character_reference();
        } else if (c == 0) {
          token_.attributes.back().value.append(kReplacement);
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          // Bytes are copied without lowering, so values keep their case and any non-ASCII bytes.
          token_.attributes.back().value.push_back(static_cast<char>(c));
        }
        break;
      }
      case St::AfterAttrValueQuoted: {
        const int c = consume();
        if (is_space(c)) {
          state_ = St::BeforeAttrName;
        } else if (c == '/') {
          state_ = St::SelfClosingStartTag;
        } else if (c == '>') {
          emit_tag();
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          reconsume();
          // No space is needed between attributes: "<a x="1"y="2">" gives both.
          state_ = St::BeforeAttrName;
        }
        break;
      }
      case St::SelfClosingStartTag: {
        const int c = consume();
        if (c == '>') {
          token_.self_closing = true;
          emit_tag();
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          // A "/" not followed by ">" is ignored: "<a / href=x>" still gets href and is not marked
          // self-closing.
          reconsume();
          state_ = St::BeforeAttrName;
        }
        break;
      }
      case St::BogusComment:
      case St::Doctype: {
        const std::size_t gt = pos_ < input_.size() ? input_.find('>', pos_) : std::string::npos;
        if (gt == std::string::npos) {
          pos_ = input_.size();
          state_ = St::EndOfFile;
        } else {
          pos_ = gt + 1;
          state_ = St::Data;
        }
        break;
      }
      case St::MarkupDeclarationOpen: {
        // Looks ahead without consuming; anything but "--" or "doctype" opens a bogus comment that
        // includes the current byte.
        const std::string_view rest = std::string_view(input_).substr(std::min(pos_, input_.size()));
        if (rest.starts_with("--")) {
          pos_ += 2;
          state_ = St::CommentStart;
        } else if (rest.size() >= 7 && ascii_iequal(rest.substr(0, 7), "doctype")) {
          pos_ += 7;
          state_ = St::Doctype;
        } else {
          // "[CDATA[" too: outside foreign content it opens a bogus comment.
          state_ = St::BogusComment;
        }
        break;
      }
      case St::CommentStart:
      case St::CommentStartDash: {
        const int c = consume();
        if (c == '-') {
          state_ = state_ == St::CommentStart ? St::CommentStartDash : St::CommentEnd;
        } else if (c == '>') {
          state_ = St::Data;  // "<!-->" and "<!--->" are whole comments
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          reconsume();
          state_ = St::Comment;
        }
        break;
      }
      case St::Comment: {
        // Comment text only matters for where it ends, so the scan jumps to the next "-"; with
        // none left the comment runs to the end of input.
        const std::size_t dash = pos_ < input_.size() ? input_.find('-', pos_) : std::string::npos;
        if (dash == std::string::npos) {
          pos_ = input_.size();
          state_ = St::EndOfFile;
        } else {
          pos_ = dash + 1;
          state_ = St::CommentEndDash;
        }
        break;
      }
      case St::CommentEndDash: {
        const int c = consume();
        if (c == '-') {
          state_ = St::CommentEnd;
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          reconsume();
          state_ = St::Comment;
        }
        break;
      }
      case St::CommentEnd: {
        const int c = consume();
        // After "--": ">" ends it, "!" may give "--!>", more dashes stay here, anything else
        // returns to comment text.
        if (c == '>') {
          state_ = St::Data;
        } else if (c == '!') {
          state_ = St::CommentEndBang;
        } else if (c == '-') {
          // "--->": still at the comment's end
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          reconsume();
          state_ = St::Comment;
        }
        break;
      }
      case St::CommentEndBang: {
        const int c = consume();
        // "--!-" goes back to one dash seen, so "--!-->" still ends at its final ">".
        if (c == '-') {
          state_ = St::CommentEndDash;
        } else if (c == '>') {
          state_ = St::Data;
        } else if (c == kEOF) {
          state_ = St::EndOfFile;
        } else {
          reconsume();
          state_ = St::Comment;
        }
        break;
      }
      case St::EndOfFile: return Token{};
    }
  }
  // Moved out and reset so the tokenizer keeps no copy of the tag it hands out.
  Token out = std::move(token_);
  token_ = Token{};
  return out;
}

}  // namespace orvalen::html
