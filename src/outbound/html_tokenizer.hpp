#pragma once
// An HTML tokenizer by the tokenization rules of the WHATWG HTML standard,
// without tree building. It hands out start and end tags only: text,
// comments and doctypes are consumed and dropped, because the callers look at
// tags and their attributes and nothing else.
//
// Since no tree builder drives it, the tokenizer itself switches to the text
// states after the start tags of the elements whose contents are text
// ("script", "style", "title", ...), as the tree builder would in an HTML
// document with scripting enabled; that switch can be turned off for callers
// that drive the states themselves.

#include <string>
#include <string_view>
#include <vector>

namespace orvalen::html {

struct Attribute {
  std::string name;   // lower case
  std::string value;  // character references decoded
  bool operator==(const Attribute&) const = default;
};

struct Token {
  enum class Type { StartTag, EndTag, EndOfFile };
  Type type = Type::EndOfFile;
  std::string name;  // lower case
  // In source order. A repeated name stays, unlike the standard, which drops
  // every repeat: callers decide which occurrence counts.
  std::vector<Attribute> attributes;
  bool self_closing = false;
};

// The states a run can start in (the standard's names).
enum class State { Data, RCDATA, RAWTEXT, ScriptData, PLAINTEXT };

class Tokenizer {
 public:
  // input is the document's bytes (UTF-8 or any ASCII-compatible encoding);
  // line ends are normalised to "\n" as the standard's input preprocessing does.
  explicit Tokenizer(std::string_view input);

  // Starts in state instead of Data, as though a start tag named
  // last_start_tag had just been emitted (it decides which end tag closes the
  // text states).
  void start_in(State state, std::string last_start_tag);

  // Whether start tags of text elements switch to their text state (on by
  // default).
  void set_switch_to_text_states(bool on) { switch_text_states_ = on; }

  // The next start or end tag; EndOfFile once the input is used up, and on
  // every call after that.
  Token next();

 private:
  // Every state of the standard's tokenizer that can tell a tag from text
  // (defined in the .cpp).
  enum class St : unsigned char;

  int consume();
  void reconsume() { --pos_; }
  bool next_is_alnum() const;
  bool appropriate_end_tag() const { return token_.name == last_start_tag_; }
  void begin_tag(Token::Type type);
  void begin_attribute();
  void emit_tag();
  // A character reference inside an attribute value, "&" already consumed.
  void attribute_character_reference();
  void numeric_character_reference();
  void switch_after_start_tag();

  std::string input_;
  std::size_t pos_ = 0;
  St state_{};
  St text_state_{};  // the text state that an end tag open state falls back to
  bool switch_text_states_ = true;
  bool emitted_ = false;
  Token token_;
  std::string temp_;
  std::string last_start_tag_;
};

}  // namespace orvalen::html
