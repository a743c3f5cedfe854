#pragma once
// The parse tree shared by the template parser and its executor.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "site/template.hpp"

namespace orvalen::tmpl {

enum class NodeType {
  List,
  Text,
  Action,
  If,
  Range,
  With,
  Template,  // statements
  Pipe,
  Command,  // pipelines
  Field,
  Chain,
  Variable,
  Dot,
  Nil,
  Constant,
  Identifier,  // operands
  End,
  Else,  // seen only while parsing
};

struct Node {
  Node(NodeType t, std::size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  NodeType type;
  std::size_t pos;     // byte offset in the file
  std::string source;  // the node as written, for error messages
};

using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(std::size_t p) : Node(NodeType::List, p) {}
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(std::size_t p, std::string t) : Node(NodeType::Text, p), text(std::move(t)) {}
  std::string text;
};

struct CommandNode : Node {
  explicit CommandNode(std::size_t p) : Node(NodeType::Command, p) {}
  std::vector<NodePtr> args;  // the first one is what runs
};

struct PipeNode : Node {
  explicit PipeNode(std::size_t p) : Node(NodeType::Pipe, p) {}
  bool is_assign = false;          // "$x = ..." rather than "$x := ..."
  std::vector<std::string> decls;  // variables declared or assigned, "$x"
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(std::size_t p, std::unique_ptr<PipeNode> pp) : Node(NodeType::Action, p), pipe(std::move(pp)) {}
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, std::size_t p) : Node(t, p) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // null without {{else}}
};

struct TemplateNode : Node {
  TemplateNode(std::size_t p, std::string n) : Node(NodeType::Template, p), name(std::move(n)) {}
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // null: the template runs with no data
};

struct FieldNode : Node {  // .A.B
  FieldNode(std::size_t p, std::vector<std::string> i) : Node(NodeType::Field, p), idents(std::move(i)) {}
  std::vector<std::string> idents;
};

struct VariableNode : Node {  // $x.A.B: "$x", then the fields
  VariableNode(std::size_t p, std::vector<std::string> i) : Node(NodeType::Variable, p), idents(std::move(i)) {}
  std::vector<std::string> idents;
};

struct ChainNode : Node {  // (pipeline).A.B
  ChainNode(std::size_t p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
  NodePtr node;
  std::vector<std::string> fields;
};

struct ConstantNode : Node {  // true, 12, 'c', "text"
  ConstantNode(std::size_t p, Value v) : Node(NodeType::Constant, p), value(std::move(v)) {}
  Value value;
};

struct IdentifierNode : Node {  // a function's name
  IdentifierNode(std::size_t p, std::string n) : Node(NodeType::Identifier, p), name(std::move(n)) {}
  std::string name;
};

struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
};

// The parsed file and everything execution needs besides the data.
struct TemplateSet::Impl {
  std::string file_name;
  std::string text;  // kept to turn byte offsets into lines and columns
  std::map<std::string, Tree, std::less<>> trees;
  FunctionMap functions;  // built-ins and the caller's

  // "file:line:col" of a byte offset.
  std::string location(std::size_t pos) const;
};

// The "[a b]", "map[k:v]" or "{a b}" form of a list, map or record, with
// every element (and map key) written by element.
std::string format_composite(const Value& v, const std::function<std::string(const Value&)>& element);

// The built-in functions (and and or are also special-cased by the executor,
// which evaluates their arguments lazily).
FunctionMap builtin_functions();

// Parses impl.text into impl.trees, or returns the parse error.
Result<void> parse_into(TemplateSet::Impl& impl);

}  // namespace orvalen::tmpl
