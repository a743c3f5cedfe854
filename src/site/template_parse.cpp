// Lexer and parser of the template syntax. The lexer turns the whole file
// into tokens (text, delimiters, and the words of actions); the parser builds
// one tree per template by recursive descent, with the error texts operators
// know from Go's text/template.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "base/gofmt.hpp"
#include "base/utf8.hpp"
#include "site/template_tree.hpp"

namespace orvalen::tmpl {
namespace {

// The delimiters are fixed; they cannot be changed per set.
constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

// Every enumerator from Block onward is a keyword, and is_keyword depends on that order, so new
// non-keyword tokens must go before Block.
enum class Tok {
  EndOfFile,
  Text,
  LeftDelim,
  RightDelim,
  Space,
  Identifier,
  Field,
  Variable,
  Dot,
  String,
  RawString,
  CharConstant,
  Number,
  Bool,
  Nil,
  Pipe,
  LeftParen,
  RightParen,
  Assign,
  Declare,
  Char,
  // keywords
  Block,
  Define,
  Else,
  End,
  If,
  Range,
  Template,
  With,
};

struct Token {
  Tok type;
  // pos and end are byte offsets into the source text; val holds the raw slice, with quotes, signs
  // and leading dots included.
  std::size_t pos;
  std::size_t end;
  std::string val;
};

// Thrown inside the parser; parse_into turns it into the error value.
struct ParseError {
  // A byte offset; parse_into turns it into file:line:column.
  std::size_t pos;
  std::string message;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  // Only ASCII letters, digits and "_" count, so non-ASCII letters cannot form identifiers or
  // field names.
  return c == '_' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character as "U+0041 'A'".
std::string describe_char(std::string_view at) {
  const utf8::Decoded d = utf8::decode(at);
  // The code point is written in at least four uppercase hex digits, followed by the character
  // itself when it is valid and printable.
  std::string out = fmt::format("U+{:04X}", static_cast<std::uint32_t>(d.rune));
  if (d.valid && gofmt::is_print(d.rune)) out += fmt::format(" '{}'", at.substr(0, d.size));
  return out;
}

// Tokenizes the whole text in one pass before any parsing. Comments leave no tokens, and white
// space trimmed by "-" markers never reaches the text tokens.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    while (pos_ < s_.size()) {
      const std::size_t x = s_.find(kLeft, pos_);
      if (x == std::string_view::npos) {
        emit(Tok::Text, pos_, s_.size());
        break;
      }
      // "{{- " trims the white space before the action.
      const bool trim = x + 3 < s_.size() && s_[x + 2] == '-' && is_space(s_[x + 3]);
      std::size_t text_end = x;
      if (trim) {
        while (text_end > pos_ && is_space(s_[text_end - 1])) --text_end;
      }
      if (text_end > pos_) emit(Tok::Text, pos_, text_end);
      const std::size_t inner = x + kLeft.size() + (trim ? 2 : 0);
      // A comment must start right after the delimiter (and after the trim marker, if there is
      // one).
      if (s_.substr(inner).starts_with("/*")) {
        comment(x, inner);
      } else {
        emit(Tok::LeftDelim, x, x + kLeft.size());
        pos_ = inner;
        action();
      }
    }
    // The final EndOfFile token lets the parser peek without running off the vector.
    out_.push_back(Token{Tok::EndOfFile, s_.size(), s_.size(), ""});
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(std::size_t at, std::string message) { throw ParseError{at, std::move(message)}; }

  void emit(Tok t, std::size_t start, std::size_t end) {
    out_.push_back(Token{t, start, end, std::string(s_.substr(start, end - start))});
  }

  // At a right delimiter: {found, with trim marker " -}}"}.
  std::pair<bool, bool> at_right_delim(std::size_t p) const {
    // The trim form needs exactly one white-space character before the "-".
    if (p + 1 < s_.size() && is_space(s_[p]) && s_[p + 1] == '-' && s_.substr(p + 2).starts_with(kRight)) {
      return {true, true};
    }
    return {s_.substr(p).starts_with(kRight), false};
  }

  // Moves past a right delimiter at pos_, trimming the text after it if asked.
  void leave_action(bool trim) {
    // Skips " -}}" or "}}", then, for the trim form, the white space that begins the next text.
    pos_ += trim ? 2 + kRight.size() : kRight.size();
    if (trim) {
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
    }
  }

  void comment(std::size_t start, std::size_t inner) {
    const std::size_t close = s_.find("*/", inner + 2);
    if (close == std::string_view::npos) fail(start, "unclosed comment");
    const auto [delim, trim] = at_right_delim(close + 2);
    if (!delim) fail(start, "comment ends before closing delimiter");
    pos_ = close + 2;
    leave_action(trim);
  }

  // A word ends at end of input, white space, one of . , | : ( ), or "}}". This is also why ".A.B"
  // lexes as two Field tokens.
  bool at_terminator(std::size_t p) const {
    if (p >= s_.size()) return true;
    const char c = s_[p];
    if (is_space(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(': return true;
      default: return s_.substr(p).starts_with(kRight);
    }
  }

  void action() {
    int parens = 0;
    for (;;) {
      const auto [delim, trim] = at_right_delim(pos_);
      if (delim) {
        // Parentheses must balance before the closing delimiter.
        if (parens != 0) fail(pos_, "unclosed left paren");
        // For " -}}" the token covers only the "}}".
        const std::size_t at = trim ? pos_ + 2 : pos_;
        emit(Tok::RightDelim, at, at + kRight.size());
        leave_action(trim);
        return;
      }
      if (pos_ >= s_.size()) fail(pos_, "unclosed action");
      const std::size_t start = pos_;
      const char c = s_[pos_];
      if (is_space(c)) {
        while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
        // Leave the blank of a " -}}" to the delimiter.
        if (at_right_delim(pos_ - 1).second) --pos_;
        // No Space token is emitted when the only blank is the one that belongs to the delimiter.
        if (pos_ > start) emit(Tok::Space, start, pos_);
      } else if (c == '=') {
        emit(Tok::Assign, start, ++pos_);
      } else if (c == ':') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '=') fail(start, "expected :=");
        pos_ += 2;
        emit(Tok::Declare, start, pos_);
      } else if (c == '|') {
        emit(Tok::Pipe, start, ++pos_);
      } else if (c == '"') {
        quoted('"', Tok::String, "unterminated quoted string");
      } else if (c == '\'') {
        quoted('\'', Tok::CharConstant, "unterminated character constant");
      } else if (c == '`') {
        const std::size_t close = s_.find('`', pos_ + 1);
        if (close == std::string_view::npos) fail(start, "unterminated raw quoted string");
        pos_ = close + 1;
        emit(Tok::RawString, start, pos_);
      } else if (c == '$') {
        field_or_variable(Tok::Variable);
      } else if (c == '.' && !(pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
        field_or_variable(Tok::Field);
      } else if (c == '+' || c == '-' || c == '.' || is_digit(c)) {
        // number() consumes letters, digits and dots greedily; parse_integer does the checking
        // later, so "1.5" lexes but fails as bad number syntax.
        number();
      } else if (is_alnum(c)) {
        identifier();
      } else if (c == '(') {
        ++parens;
        emit(Tok::LeftParen, start, ++pos_);
      } else if (c == ')') {
        if (--parens < 0) fail(start, "unexpected right paren");
        emit(Tok::RightParen, start, ++pos_);
      } else if (static_cast<unsigned char>(c) < 0x80 && c > 0x20 && c < 0x7F) {
        // Other printable ASCII characters, such as the "," of range declarations, become Char
        // tokens for the parser to judge.
        emit(Tok::Char, start, ++pos_);
      } else {
        fail(start, "unrecognized character in action: " + describe_char(s_.substr(start)));
      }
    }
  }

  // A backslash skips the following character, so \" does not close the literal. A newline or end
  // of input before the closing quote is an error. Escapes are checked later by unquote.
  void quoted(char quote, Tok type, const char* unterminated) {
    const std::size_t start = pos_++;
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') fail(start, unterminated);
      const char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size() || s_[pos_] == '\n') fail(start, unterminated);
        ++pos_;
      } else if (c == quote) {
        break;
      }
    }
    emit(type, start, pos_);
  }

  void field_or_variable(Tok type) {
    const std::size_t start = pos_++;
    if (at_terminator(pos_)) {
      // A lone "." is Dot, and a lone "$" is the variable "$".
      emit(type == Tok::Variable ? Tok::Variable : Tok::Dot, start, pos_);
      return;
    }
    while (pos_ < s_.size() && is_alnum(s_[pos_])) ++pos_;
    // The name must end at a terminator, so ".a-b" fails with a bad character error for the "-".
    if (!at_terminator(pos_)) fail(pos_, "bad character " + describe_char(s_.substr(pos_)));
    emit(type, start, pos_);
  }

  void number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && (is_alnum(s_[pos_]) || s_[pos_] == '.')) ++pos_;
    emit(Tok::Number, start, pos_);
  }

  void identifier() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_alnum(s_[pos_])) ++pos_;
    if (!at_terminator(pos_)) fail(pos_, "bad character " + describe_char(s_.substr(pos_)));
    // Keywords plus true/false/nil. Any other word is an Identifier, which the parser checks
    // against the function map.
    static const std::pair<std::string_view, Tok> kWords[] = {
        {"block", Tok::Block}, {"define", Tok::Define}, {"else", Tok::Else},         {"end", Tok::End},
        {"if", Tok::If},       {"range", Tok::Range},   {"template", Tok::Template}, {"with", Tok::With},
        {"true", Tok::Bool},   {"false", Tok::Bool},    {"nil", Tok::Nil},
    };
    const std::string_view word = s_.substr(start, pos_ - start);
    Tok type = Tok::Identifier;
    for (const auto& [w, t] : kWords) {
      if (w == word) type = t;
    }
    emit(type, start, pos_);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<Token> out_;
};

bool is_keyword(Tok t) {
  return t >= Tok::Block;
}

// A token as error messages show it.
std::string describe(const Token& t) {
  if (t.type == Tok::EndOfFile) return "EOF";
  if (is_keyword(t.type)) return "<" + t.val + ">";
  // Values longer than 10 bytes are cut to 10 and marked with "...".
  if (t.val.size() > 10) return gofmt::quote(t.val.substr(0, 10)) + "...";
  return gofmt::quote(t.val);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a quoted literal ("...", '...' or `...`) with its escapes
// resolved, or nothing when the literal is malformed.
std::optional<std::string> unquote(std::string_view lit) {
  // The lexer guarantees the literal has its opening and closing quote characters.
  const char q = lit.front();
  std::string_view body = lit.substr(1, lit.size() - 2);
  std::string out;
  if (q == '`') {
    for (const char c : body) {
      // Raw strings drop carriage returns and resolve no escapes.
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    // An unescaped quote of the literal's own kind inside the body is malformed.
    if (c == q) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    const char e = body[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"':
      case '\'':
        // \' is allowed only in character constants and \" only in strings.
        if (e != q) return std::nullopt;
        out.push_back(e);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > body.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const int d = hex_digit(body[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          // \x gives a raw byte, which need not be valid UTF-8 on its own.
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
          utf8::append(out, v);
        }
        break;
      }
      default: {
        // An octal escape has exactly three digits and must not exceed 255, so \377 is allowed and
        // \400 is rejected.
        if (e < '0' || e > '7' || i + 2 > body.size()) return std::nullopt;
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          const char d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out.push_back(static_cast<char>(v));
      }
    }
  }
  return out;
}

// An integer literal: decimal, 0x hexadecimal, 0o or leading-0 octal, 0b
// binary, with an optional sign and "_" between digits.
std::optional<Value> parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The prefix letter is matched in either case. Any other leading 0 means octal, so "017" is 15,
  // while a lone "0" stays decimal.
  if (text.size() > 1 && text[0] == '0') {
    const char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // Underscores must sit between digits: "_1", "1_", "1__0" and "0x_1F" are all rejected.
      if (i == 0 || i + 1 == text.size() || text[i + 1] == '_') return std::nullopt;
      continue;
    }
    digits.push_back(text[i]);
  }
  // Empty digits are valid only in base 8 (giving 0); otherwise, as for "0x" or a lone "+", the
  // literal is invalid.
  if (digits.empty()) return base == 8 ? std::optional(Value::integer(0)) : std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Overflow, or a character invalid in the base (such as "08" or "1.5"), makes the literal
  // invalid.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) {
    // Positive values above INT64_MAX become unsigned instead of failing.
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Value::integer(static_cast<std::int64_t>(v));
    return Value::unsigned_integer(v);
  }
  // Negative magnitudes may reach 2^63, so INT64_MIN is representable; the negation is done in
  // unsigned arithmetic before the cast.
  if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return Value::integer(static_cast<std::int64_t>(0 - v));
}

// True only for lists whose nodes are all white-space text. Any action makes the tree non-empty.
// add_tree uses this to let empty definitions be overridden or ignored.
bool is_empty_tree(const Node& n) {
  switch (n.type) {
    case NodeType::List: {
      const auto& list = static_cast<const ListNode&>(n);
      return std::all_of(list.nodes.begin(), list.nodes.end(), [](const NodePtr& c) { return is_empty_tree(*c); });
    }
    case NodeType::Text: {
      const auto& t = static_cast<const TextNode&>(n).text;
      return std::all_of(t.begin(), t.end(), is_space);
    }
    default: return false;
  }
}

// Consumes one lexer's tokens by recursive descent and stores each finished tree into impl_.trees.
// vars_ tracks the declared variable names so that undefined ones are rejected at parse time.
class Parser {
 public:
  Parser(TemplateSet::Impl& impl, std::vector<Token> tokens) : impl_(impl), toks_(std::move(tokens)) {}

  void parse() {
    auto root = std::make_unique<ListNode>(0);
    vars_ = {"$"};
    while (peek().type != Tok::EndOfFile) {
      if (peek().type == Tok::LeftDelim) {
        // The position is saved so that the parser can look past "{{" and spaces for define and
        // rewind if it is not there. {{define}} is recognized only at the top level.
        const std::size_t save = i_;
        next();
        if (next_non_space().type == Tok::Define) {
          definition();
          continue;
        }
        i_ = save;
      }
      NodePtr n = text_or_action();
      // A stray {{end}} or {{else}} at the top level is an error.
      if (n->type == NodeType::End || n->type == NodeType::Else) fail(n->pos, "unexpected " + n->source);
      root->nodes.push_back(std::move(n));
    }
    // The top-level content is stored under the file name.
    add_tree(impl_.file_name, std::move(root), 0);
  }

 private:
  [[noreturn]] void fail(std::size_t at, std::string message) { throw ParseError{at, std::move(message)}; }
  [[noreturn]] void unexpected(const Token& t, std::string_view context) {
    fail(t.pos, fmt::format("unexpected {} in {}", describe(t), context));
  }

  const Token& peek() const { return toks_[i_]; }
  const Token& next() {
    const Token& t = toks_[i_];
    // Never moves past EndOfFile, so repeated reads at the end keep returning it.
    if (t.type != Tok::EndOfFile) ++i_;
    return t;
  }
  // Valid only right after a next() that advanced.
  void backup() { --i_; }
  const Token& next_non_space() {
    while (peek().type == Tok::Space) next();
    return next();
  }
  const Token& peek_non_space() {
    while (peek().type == Tok::Space) next();
    return peek();
  }
  void expect(Tok type, std::string_view context) {
    const Token& t = next_non_space();
    if (t.type != type) unexpected(t, context);
  }

  // The source text from start up to the end of the last token consumed.
  void finish(Node& n, std::size_t start) {
    std::size_t end = i_ > 0 ? toks_[i_ - 1].end : start;
    while (end > start && is_space(impl_.text[end - 1])) --end;
    if (end > start) n.source = impl_.text.substr(start, end - start);
  }

  void add_tree(const std::string& name, std::unique_ptr<ListNode> root, std::size_t at) {
    const auto it = impl_.trees.find(name);
    // An existing empty tree is always replaced. Against an existing non-empty tree, an empty new
    // one is silently ignored and a non-empty one is an error.
    if (it != impl_.trees.end() && !is_empty_tree(*it->second.root)) {
      if (is_empty_tree(*root)) return;
      fail(at, fmt::format("multiple definition of template {}", gofmt::quote(name)));
    }
    impl_.trees[name] = Tree{name, std::move(root)};
  }

  std::string template_name(const Token& t, std::string_view context) {
    if (t.type != Tok::String && t.type != Tok::RawString) unexpected(t, fmt::format("{} clause", context));
    auto name = unquote(t.val);
    if (!name) fail(t.pos, "invalid syntax in " + t.val);
    return *name;
  }

  void definition() {
    const Token& name_tok = next_non_space();
    const std::string name = template_name(name_tok, "define");
    expect(Tok::RightDelim, "define clause");
    // A definition body sees only $, not the variables of the surrounding text; they are restored
    // afterwards.
    auto saved = std::exchange(vars_, {"$"});
    auto [list, end] = item_list();
    if (end->type != NodeType::End) fail(end->pos, fmt::format("unexpected {} in define clause", end->source));
    add_tree(name, std::move(list), name_tok.pos);
    vars_ = std::move(saved);
  }

  // Returns the items together with the End or Else node that stopped them; end of input before
  // either is an error.
  std::pair<std::unique_ptr<ListNode>, NodePtr> item_list() {
    auto list = std::make_unique<ListNode>(peek_non_space().pos);
    while (peek_non_space().type != Tok::EndOfFile) {
      NodePtr n = text_or_action();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    fail(peek().pos, "unexpected EOF");
  }

  NodePtr text_or_action() {
    const Token& t = next_non_space();
    if (t.type == Tok::Text) return std::make_unique<TextNode>(t.pos, t.val);
    if (t.type == Tok::LeftDelim) return action(t.pos);
    unexpected(t, "input");
  }

  NodePtr action(std::size_t start) {
    const Token& t = next_non_space();
    switch (t.type) {
      case Tok::Block: return block(t.pos);
      case Tok::Else: return else_control(start);
      case Tok::End: {
        expect(Tok::RightDelim, "end");
        // The End node carries a fixed source so that messages show "{{end}}".
        auto n = std::make_unique<Node>(NodeType::End, start);
        n->source = "{{end}}";
        return n;
      }
      case Tok::If: return branch(NodeType::If, "if", start);
      case Tok::Range: return branch(NodeType::Range, "range", start);
      case Tok::With: return branch(NodeType::With, "with", start);
      case Tok::Template: return template_call(start);
      default: break;
    }
    // The first word is put back so that the pipeline re-reads it as its first operand.
    backup();
    const std::size_t at = peek().pos;
    return std::make_unique<ActionNode>(at, pipeline("command", Tok::RightDelim));
  }

  // "{{else}}", or the "else" of "{{else if ...}}" / "{{else with ...}}",
  // whose keyword stays for branch() to see.
  NodePtr else_control(std::size_t start) {
    // For "else if" and "else with", neither the keyword nor a delimiter is consumed here;
    // branch() finds the keyword with peek().
    const Tok after = peek_non_space().type;
    if (after != Tok::If && after != Tok::With) expect(Tok::RightDelim, "else");
    auto n = std::make_unique<Node>(NodeType::Else, start);
    n->source = "{{else}}";
    return n;
  }

  NodePtr branch(NodeType type, std::string_view context, std::size_t start) {
    // Variables declared in the condition or either branch are dropped once the whole construct,
    // including its else, is parsed.
    const std::size_t mark = vars_.size();
    auto node = std::make_unique<BranchNode>(type, start);
    node->pipe = pipeline(context, Tok::RightDelim);
    auto [list, next_node] = item_list();
    node->list = std::move(list);
    if (next_node->type == NodeType::Else) {
      // EndOfFile stands for "no chained keyword", which is the case for range.
      const Tok chained = type == NodeType::If ? Tok::If : type == NodeType::With ? Tok::With : Tok::EndOfFile;
      if (peek().type == chained) {
        // "else if" and "else with" share the end of the first branch.
        next();
        node->else_list = std::make_unique<ListNode>(next_node->pos);
        node->else_list->nodes.push_back(branch(type, context, next_node->pos));
      } else {
        auto [else_list, end] = item_list();
        if (end->type != NodeType::End) fail(end->pos, "expected end; found " + end->source);
        node->else_list = std::move(else_list);
      }
    }
    vars_.resize(mark);
    return node;
  }

  NodePtr template_call(std::size_t start) {
    auto node = std::make_unique<TemplateNode>(start, template_name(next_non_space(), "template"));
    // Without a pipeline pipe stays null, and the executor then passes no value as dot.
    if (next_non_space().type != Tok::RightDelim) {
      backup();
      node->pipe = pipeline("template", Tok::RightDelim);
    }
    return node;
  }

  // A block is both a definition and a call. Its body is stored as a tree under the name, subject
  // to add_tree's rules, and the returned call runs it in place with the pipeline's value.
  NodePtr block(std::size_t start) {
    const Token& name_tok = next_non_space();
    auto node = std::make_unique<TemplateNode>(start, template_name(name_tok, "block"));
    node->pipe = pipeline("block", Tok::RightDelim);
    auto saved = std::exchange(vars_, {"$"});
    auto [list, end] = item_list();
    if (end->type != NodeType::End) fail(end->pos, fmt::format("unexpected {} in block clause", end->source));
    add_tree(node->name, std::move(list), name_tok.pos);
    vars_ = std::move(saved);
    return node;
  }

  bool defined(std::string_view var) const { return std::find(vars_.begin(), vars_.end(), var) != vars_.end(); }

  std::unique_ptr<PipeNode> pipeline(std::string_view context, Tok end) {
    const std::size_t start = peek_non_space().pos;
    auto pipe = std::make_unique<PipeNode>(start);
    for (bool more = true; more;) {
      more = false;
      if (peek_non_space().type != Tok::Variable) break;
      // Saved so that the parser can rewind when the variable turns out to be the first operand
      // rather than a declaration.
      const std::size_t at_var = i_;
      const Token& v = next();
      const Token& after = peek_non_space();
      if (after.type == Tok::Assign || after.type == Tok::Declare) {
        // = requires that the variable is already declared; := declares it.
        pipe->is_assign = after.type == Tok::Assign;
        next();
        if (pipe->is_assign && !defined(v.val)) fail(v.pos, "undefined variable " + gofmt::quote(v.val));
        pipe->decls.push_back(v.val);
        // The variable becomes visible at once, including to the commands of the same pipeline.
        vars_.push_back(v.val);
      } else if (after.type == Tok::Char && after.val == ",") {
        next();
        pipe->decls.push_back(v.val);
        vars_.push_back(v.val);
        // A comma is allowed only for the first of range's two variables; the second must then use
        // := or =.
        if (context == "range" && pipe->decls.size() < 2) {
          const Tok t = peek_non_space().type;
          if (t != Tok::Variable && t != Tok::RightDelim && t != Tok::RightParen) {
            fail(v.pos, "range can only initialize variables");
          }
          more = true;
        } else {
          // For example, {{with $a, $b := .}} fails here, as does a third variable in a range.
          fail(v.pos, fmt::format("too many declarations in {}", context));
        }
      } else {
        i_ = at_var;
      }
    }
    for (;;) {
      const Token& t = next_non_space();
      if (t.type == end) {
        if (pipe->cmds.empty()) fail(t.pos, fmt::format("missing value for {}", context));
        for (std::size_t k = 1; k < pipe->cmds.size(); ++k) {
          const NodeType first = pipe->cmds[k]->args.front()->type;
          // A constant, dot or nil after "|" could not take the piped value; for {{.X | 3}} the
          // message names pipeline stage 2.
          if (first == NodeType::Constant || first == NodeType::Dot || first == NodeType::Nil) {
            fail(pipe->cmds[k]->pos, fmt::format("non executable command in pipeline stage {}", k + 1));
          }
        }
        std::size_t stop = t.pos;
        while (stop > start && is_space(impl_.text[stop - 1])) --stop;
        pipe->source = impl_.text.substr(start, stop - start);
        return pipe;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::Char:
        case Tok::CharConstant:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LeftParen:
          // The token is put back so that command() reads it again through operand().
          backup();
          pipe->cmds.push_back(command());
          break;
        default: unexpected(t, context);
      }
    }
  }

  // Reads space-separated operands until "|", "}}" or ")". The "|" is consumed; the closing token
  // is left for pipeline() to see.
  std::unique_ptr<CommandNode> command() {
    const std::size_t start = peek_non_space().pos;
    auto cmd = std::make_unique<CommandNode>(start);
    for (;;) {
      peek_non_space();
      // operand() returns null, with the token put back, when the token cannot start a term; the
      // next token then decides.
      if (NodePtr op = operand()) cmd->args.push_back(std::move(op));
      const Token& t = next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        backup();
      } else if (t.type != Tok::Pipe) {
        // Any other token, such as "=" or an operand directly after another without a space, is an
        // error.
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) fail(start, "empty command");
    finish(*cmd, start);
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    // Field tokens that follow a term with no space between them attach to it. ".A.B" becomes one
    // FieldNode with idents A and B, "$x.A" extends the variable, and a function or parenthesized
    // pipeline becomes a ChainNode.
    if (!node || peek().type != Tok::Field) return node;
    const std::size_t start = node->pos;
    std::vector<std::string> fields;
    while (peek().type == Tok::Field) fields.push_back(next().val.substr(1));
    switch (node->type) {
      case NodeType::Field:
      case NodeType::Variable: {
        auto& idents = node->type == NodeType::Field ? static_cast<FieldNode&>(*node).idents
                                                     : static_cast<VariableNode&>(*node).idents;
        idents.insert(idents.end(), fields.begin(), fields.end());
        break;
      }
      case NodeType::Constant:
      case NodeType::Nil:
      // Constants, nil and dot cannot take fields; "..A" lexes as Dot then ".A" and fails here.
      case NodeType::Dot: fail(start, fmt::format("unexpected . after term {}", gofmt::quote(node->source)));
      default: {
        auto chain = std::make_unique<ChainNode>(start, std::move(node));
        chain->fields = std::move(fields);
        node = std::move(chain);
      }
    }
    finish(*node, start);
    return node;
  }

  NodePtr term() {
    const Token& t = next_non_space();
    NodePtr node;
    switch (t.type) {
      case Tok::Identifier:
        // Function names are resolved at parse time, so the function map must be complete before
        // parsing.
        if (impl_.functions.find(t.val) == impl_.functions.end()) {
          fail(t.pos, fmt::format("function {} not defined", gofmt::quote(t.val)));
        }
        node = std::make_unique<IdentifierNode>(t.pos, t.val);
        break;
      case Tok::Dot: node = std::make_unique<Node>(NodeType::Dot, t.pos); break;
      case Tok::Nil: node = std::make_unique<Node>(NodeType::Nil, t.pos); break;
      case Tok::Variable:
        if (!defined(t.val)) fail(t.pos, "undefined variable " + gofmt::quote(t.val));
        node = std::make_unique<VariableNode>(t.pos, std::vector<std::string>{t.val});
        break;
      case Tok::Field: node = std::make_unique<FieldNode>(t.pos, std::vector<std::string>{t.val.substr(1)}); break;
      case Tok::Bool: node = std::make_unique<ConstantNode>(t.pos, Value::boolean(t.val == "true")); break;
      case Tok::Number: {
        auto v = parse_integer(t.val);
        if (!v) fail(t.pos, "bad number syntax: " + gofmt::quote(t.val));
        node = std::make_unique<ConstantNode>(t.pos, *v);
        break;
      }
      case Tok::CharConstant: {
        const auto s = unquote(t.val);
        // A character constant must decode to exactly one character. When decoding marks it
        // invalid yet spanning the whole text, the first byte's value is used.
        const utf8::Decoded d = s && !s->empty() ? utf8::decode(*s) : utf8::Decoded{0, 0, false};
        if (!s || d.size != s->size()) fail(t.pos, "malformed character constant: " + t.val);
        node = std::make_unique<ConstantNode>(t.pos,
                                              Value::integer(d.valid ? d.rune : static_cast<unsigned char>((*s)[0])));
        break;
      }
      case Tok::String:
      case Tok::RawString: {
        auto s = unquote(t.val);
        if (!s) fail(t.pos, "invalid syntax in " + t.val);
        node = std::make_unique<ConstantNode>(t.pos, Value::text(std::move(*s)));
        break;
      }
      case Tok::LeftParen: {
        auto pipe = pipeline("parenthesized pipeline", Tok::RightParen);
        // The node's position is that of the "(", not of the first operand.
        pipe->pos = t.pos;
        node = std::move(pipe);
        break;
      }
      // The token is put back for command() to judge.
      default: backup(); return nullptr;
    }
    finish(*node, t.pos);
    return node;
  }

  TemplateSet::Impl& impl_;
  std::vector<Token> toks_;
  std::size_t i_ = 0;
  // Scoped by saving and resizing, like the executor's stack.
  std::vector<std::string> vars_;  // variables in scope, for the "undefined variable" check
};

}  // namespace

std::string TemplateSet::Impl::location(std::size_t pos) const {
  pos = std::min(pos, text.size());
  const std::string_view before = std::string_view(text).substr(0, pos);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t nl = before.rfind('\n');
  const std::size_t col = nl == std::string_view::npos ? pos + 1 : pos - nl;
  return fmt::format("{}:{}:{}", file_name, line, col);
}

Result<void> parse_into(TemplateSet::Impl& impl) {
  try {
    // The whole text is lexed before parsing starts. Both stages report errors by throwing
    // ParseError. Trees added before an error stay in impl, but TemplateSet::parse then discards
    // the set.
    Parser(impl, Lexer(impl.text).run()).parse();
  } catch (const ParseError& e) {
    return fail(fmt::format("template: {}: {}", impl.location(e.pos), e.message));
  }
  return {};
}

}  // namespace orvalen::tmpl
