// Execution of parsed templates: a walk over the tree with the data as dot
// and a stack of variables, by the rules of Go's text/template.

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "site/template_tree.hpp"

namespace orvalen::tmpl {
namespace {

// Deep enough for any sensible recursion through {{template}}, shallow
// enough that a runaway one ends with an error rather than a stack overflow.
constexpr int kMaxDepth = 1000;

// Thrown by fail() and caught only in TemplateSet::execute, which turns the message into the error
// result. States for called templates throw through their callers, so one error ends the whole
// execution and the partial output is dropped.
struct ExecError {
  std::string message;
};

using Args = std::span<const NodePtr>;

// Runs one tree. walk_template builds a fresh State for each {{template}} call with depth_ + 1.
// The new State shares impl_ and the output string but has its own variable stack starting at "$",
// so the caller's variables are not visible inside the called template.
class State {
 public:
  State(const TemplateSet::Impl& impl, const Tree& tree, std::string& out, int depth)
      : impl_(impl), tree_(tree), out_(out), depth_(depth) {}

  void run(const Value& data) {
    // "$" is bound before the walk, so every tree can resolve $ to its top-level data.
    vars_.emplace_back("$", data);
    walk(data, *tree_.root);
  }

 private:
  [[noreturn]] void fail(std::string_view message) const {
    // Without a current node, only the tree name can be given.
    if (at_ == nullptr) throw ExecError{fmt::format("template: {}: {}", tree_.name, message)};
    std::string context = at_->source;
    // Long sources are clipped for the message, e.g. a 25-character action keeps its first 20
    // characters and gains "...".
    if (context.size() > 20) context = context.substr(0, 20) + "...";
    throw ExecError{fmt::format("template: {}: executing {} at <{}>: {}", impl_.location(at_->pos),
                                gofmt::quote(tree_.name), context, message)};
  }

  // ---- statements ----

  void walk(const Value& dot, const Node& node) {
    at_ = &node;
    switch (node.type) {
      case NodeType::List:
        for (const NodePtr& n : static_cast<const ListNode&>(node).nodes) walk(dot, *n);
        break;
      case NodeType::Text: out_ += static_cast<const TextNode&>(node).text; break;
      case NodeType::Action: {
        const PipeNode& pipe = *static_cast<const ActionNode&>(node).pipe;
        const Value v = eval_pipeline(dot, &pipe);
        // An action that declares or assigns variables, such as {{$x := .A}}, writes nothing.
        if (pipe.decls.empty()) {
          at_ = &node;
          // A missing value prints as "<no value>", not as an empty string.
          out_ += v.missing() ? "<no value>" : v.format();
        }
        break;
      }
      case NodeType::If:
      case NodeType::With: walk_if_or_with(dot, static_cast<const BranchNode&>(node)); break;
      case NodeType::Range: walk_range(dot, static_cast<const BranchNode&>(node)); break;
      case NodeType::Template: walk_template(dot, static_cast<const TemplateNode&>(node)); break;
      default: fail("unknown node");
    }
  }

  void walk_if_or_with(const Value& dot, const BranchNode& node) {
    // Variables declared in the condition or the branch body are cut off again at the end, so they
    // do not outlive the if/with, including its else branch.
    const std::size_t mark = vars_.size();
    const Value v = eval_pipeline(dot, node.pipe.get());
    if (v.truth()) {
      // with rebinds dot to the pipeline's value for its body; if keeps the outer dot.
      walk(node.type == NodeType::With ? v : dot, *node.list);
    } else if (node.else_list) {
      walk(dot, *node.else_list);
    }
    vars_.resize(mark);
  }

  void walk_range(const Value& dot, const BranchNode& node) {
    at_ = &node;
    const std::size_t mark = vars_.size();
    const Value v = eval_pipeline(dot, node.pipe.get());
    const PipeNode& pipe = *node.pipe;
    bool any = false;
    // Runs the body once for an element. The range variables were already pushed or assigned by
    // eval_pipeline with the whole range value and are overwritten here before each iteration.
    auto one = [&](const Value& key, const Value& elem) {
      any = true;
      // With two variables the first takes the index or key, the second the element.
      if (!pipe.decls.empty()) {
        if (pipe.is_assign) {
          set_var(pipe.decls[0], pipe.decls.size() > 1 ? key : elem);
        } else {
          // In the declaration form the newest entry is the last declared variable. With one
          // variable, that entry takes the element; with two, it takes the element and the entry
          // below it takes the key.
          vars_[vars_.size() - 1].second = elem;
        }
      }
      if (pipe.decls.size() > 1) {
        if (pipe.is_assign) {
          // In the assignment form ($i, $e = range ...), the existing variables are updated in
          // place by name instead.
          set_var(pipe.decls[1], elem);
        } else {
          vars_[vars_.size() - 2].second = key;
        }
      }
      // Variables declared inside the body are dropped after each iteration; the range variables
      // lie below this mark and persist.
      const std::size_t inner = vars_.size();
      walk(elem, *node.list);
      vars_.resize(inner);
    };
    switch (v.kind()) {
      case Value::Kind::List: {
        const auto& items = v.as_list().items;
        // A list yields integer keys 0, 1, 2, ... in item order.
        for (std::size_t i = 0; i < items.size(); ++i) one(Value::integer(static_cast<std::int64_t>(i)), items[i]);
        break;
      }
      case Value::Kind::Map:
        for (const auto& [k, e] : v.as_map().entries) one(Value::text(k), e);
        break;
      // Ranging over no value runs zero iterations, so the else branch runs.
      case Value::Kind::Missing: break;
      // at_ is reset because eval_pipeline moved it onto inner nodes; the error should name the
      // range.
      default: at_ = &node; fail("range can't iterate over " + v.format());
    }
    if (!any && node.else_list) walk(dot, *node.else_list);
    vars_.resize(mark);
  }

  void walk_template(const Value& dot, const TemplateNode& node) {
    at_ = &node;
    const auto it = impl_.trees.find(node.name);
    if (it == impl_.trees.end()) fail(fmt::format("template {} not defined", gofmt::quote(node.name)));
    // The depth is checked before the arguments are evaluated, so a runaway recursion stops at
    // 1000 nested calls.
    if (depth_ >= kMaxDepth) fail(fmt::format("exceeded maximum template depth ({})", kMaxDepth));
    const Value data = eval_pipeline(dot, node.pipe.get());
    // Without a pipeline the called template gets a missing value as dot. Its output is appended
    // straight into the shared string.
    State(impl_, it->second, out_, depth_ + 1).run(data);
  }

  // ---- pipelines and commands ----

  Value eval_pipeline(const Value& dot, const PipeNode* pipe) {
    // A null pipe stands for {{template "x"}} with no data and yields a missing value.
    if (pipe == nullptr) return Value();
    at_ = pipe;
    Value value;
    for (std::size_t i = 0; i < pipe->cmds.size(); ++i) {
      // Each stage after the first gets the previous stage's value as its final argument. For {{.X
      // | printf "%d"}}, printf is called with "%d" and then the value of .X.
      value = eval_command(dot, *pipe->cmds[i], i == 0 ? nullptr : &value);
    }
    for (const std::string& name : pipe->decls) {
      if (pipe->is_assign) {
        set_var(name, value);
      } else {
        // A declaration always pushes a new entry, so a same-named outer variable is shadowed
        // until the enclosing scope resizes the stack; assignment changes the nearest existing
        // one.
        vars_.emplace_back(name, value);
      }
    }
    return value;
  }

  // final: the value of the previous pipeline stage, passed as the last
  // argument; null for the first stage.
  Value eval_command(const Value& dot, const CommandNode& cmd, const Value* final) {
    // The parser rejects empty commands, so args has a first element.
    const Node& first = *cmd.args.front();
    switch (first.type) {
      case NodeType::Field: return eval_field_node(dot, static_cast<const FieldNode&>(first), cmd.args, final);
      case NodeType::Chain: return eval_chain_node(dot, static_cast<const ChainNode&>(first), cmd.args, final);
      case NodeType::Identifier:
        return eval_function(dot, static_cast<const IdentifierNode&>(first), cmd, cmd.args, final);
      case NodeType::Pipe:
        // A parenthesized pipeline used as a command cannot take arguments or a piped value.
        not_a_function(cmd.args, final);
        return eval_pipeline(dot, static_cast<const PipeNode*>(&first));
      case NodeType::Variable: return eval_variable_node(dot, static_cast<const VariableNode&>(first), cmd.args, final);
      default: break;
    }
    at_ = &first;
    // Constants, dot and nil are only valid as a command when they stand alone.
    not_a_function(cmd.args, final);
    switch (first.type) {
      case NodeType::Constant: return static_cast<const ConstantNode&>(first).value;
      case NodeType::Dot: return dot;
      case NodeType::Nil: fail("nil is not a command");
      default: fail("can't evaluate command " + gofmt::quote(first.source));
    }
  }

  void not_a_function(Args args, const Value* final) {
    if (args.size() > 1 || final != nullptr) fail("can't give argument to non-function " + args.front()->source);
  }

  Value eval_field_node(const Value& dot, const FieldNode& field, Args args, const Value* final) {
    at_ = &field;
    return eval_field_chain(dot, field, field.idents, args, final);
  }

  Value eval_chain_node(const Value& dot, const ChainNode& chain, Args args, const Value* final) {
    at_ = &chain;
    if (chain.node->type == NodeType::Nil) fail("indirection through explicit nil in " + chain.source);
    const Value receiver = eval_arg(dot, *chain.node);
    at_ = &chain;
    return eval_field_chain(receiver, chain, chain.fields, args, final);
  }

  Value eval_variable_node(const Value& dot, const VariableNode& var, Args args, const Value* final) {
    at_ = &var;
    const Value v = variable(var.idents.front());
    // A bare $x takes no arguments; $x.A.B evaluates the fields from the second ident on against
    // the variable's value.
    if (var.idents.size() == 1) {
      not_a_function(args, final);
      return v;
    }
    (void)dot;
    return eval_field_chain(v, var, std::span(var.idents).subspan(1), args, final);
  }

  Value eval_field_chain(Value receiver, const Node& node, std::span<const std::string> idents, Args args,
                         const Value* final) {
    // Intermediate fields get no arguments; only the last one sees the command's arguments and
    // piped value. at_ is reset so that the error for the last field names the whole node.
    for (std::size_t i = 0; i + 1 < idents.size(); ++i) receiver = eval_field(idents[i], {}, nullptr, receiver);
    at_ = &node;
    return eval_field(idents.back(), args, final, receiver);
  }

  Value eval_field(const std::string& name, Args args, const Value* final, const Value& receiver) {
    const bool has_args = args.size() > 1 || final != nullptr;
    switch (receiver.kind()) {
      // A missing receiver propagates silently, so .A.B with no A yields no value, not an error.
      case Value::Kind::Missing: return Value();  // a field of no value is no value
      case Value::Kind::Record:
        // The first record field with a matching name wins; if none matches, the loop falls
        // through to the "can't evaluate field" error.
        for (const auto& [field_name, v] : receiver.as_record().fields) {
          if (field_name != name) continue;
          if (has_args) fail(name + " has arguments but cannot be invoked as function");
          return v;
        }
        break;
      case Value::Kind::Map: {
        if (has_args) fail(name + " is not a method but has arguments");
        const auto& entries = receiver.as_map().entries;
        const auto it = entries.find(name);
        // An absent map key gives a missing value, which an action prints as "<no value>".
        return it == entries.end() ? Value() : it->second;
      }
      case Value::Kind::NilPointer: fail(fmt::format("nil pointer evaluating {}.{}", receiver.type_name(), name));
      default: break;
    }
    fail(fmt::format("can't evaluate field {} in type {}", name, receiver.type_name()));
  }

  Value eval_function(const Value& dot, const IdentifierNode& ident, const Node& call, Args args, const Value* final) {
    at_ = &ident;
    const auto it = impl_.functions.find(ident.name);
    if (it == impl_.functions.end()) fail(fmt::format("{} is not a defined function", gofmt::quote(ident.name)));
    const std::string& name = ident.name;
    const FunctionDef& def = it->second;
    // args[0] is the function name itself, so it is not counted, but a piped value is. For {{.X |
    // printf "%d %d" 1}} given is 2 + 1 = 3.
    const std::size_t given = args.size() - 1 + (final != nullptr ? 1 : 0);
    // A negative max_args means there is no upper bound; the message then reports only the
    // minimum.
    if (given < static_cast<std::size_t>(def.min_args) ||
        (def.max_args >= 0 && given > static_cast<std::size_t>(def.max_args))) {
      if (def.max_args < 0)
        fail(fmt::format("wrong number of args for {}: want at least {} got {}", name, def.min_args, given));
      fail(fmt::format("wrong number of args for {}: want {} got {}", name, def.max_args, given));
    }
    if (name == "and" || name == "or") {
      // Stops at the first argument that decides, which is the result.
      Value v;
      for (std::size_t i = 1; i < args.size(); ++i) {
        v = eval_arg(dot, *args[i]);
        // or stops at the first true operand and and stops at the first false one. For example
        // {{and 1 0 2}} returns 0 without evaluating 2.
        if (v.truth() == (name == "or")) return v;
      }
      // When no operand decided, the piped value is the last operand and is the result; it has
      // already been evaluated.
      return final != nullptr ? *final : v;
    }
    std::vector<Value> argv;
    argv.reserve(given);
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(eval_arg(dot, *args[i]));
    // The piped value always comes last, after the explicit arguments.
    if (final != nullptr) argv.push_back(*final);
    auto result = def.call(argv);
    if (!result) {
      // The call node, not the last argument evaluated, is named in the error.
      at_ = &call;
      fail(fmt::format("error calling {}: {}", name, result.error().text()));
    }
    return std::move(*result);
  }

  Value eval_arg(const Value& dot, const Node& n) {
    at_ = &n;
    switch (n.type) {
      case NodeType::Dot: return dot;
      case NodeType::Nil: return Value();
      case NodeType::Constant: return static_cast<const ConstantNode&>(n).value;
      case NodeType::Field: return eval_field_node(dot, static_cast<const FieldNode&>(n), {}, nullptr);
      case NodeType::Variable: return eval_variable_node(dot, static_cast<const VariableNode&>(n), {}, nullptr);
      case NodeType::Pipe: return eval_pipeline(dot, static_cast<const PipeNode*>(&n));
      case NodeType::Chain: return eval_chain_node(dot, static_cast<const ChainNode&>(n), {}, nullptr);
      case NodeType::Identifier: {
        const auto& ident = static_cast<const IdentifierNode&>(n);
        // A bare function name used as an argument is called with no arguments.
        return eval_function(dot, ident, ident, {}, nullptr);
      }
      default: fail("can't handle " + n.source + " as an argument");
    }
  }

  // ---- variables ----

  const Value& variable(const std::string& name) {
    // Searching from the top makes the innermost declaration of a name win.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    fail("undefined variable: " + name);
  }

  void set_var(const std::string& name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    fail("undefined variable: " + name);
  }

  const TemplateSet::Impl& impl_;
  const Tree& tree_;
  std::string& out_;
  int depth_;
  const Node* at_ = nullptr;  // the node being evaluated, named by errors
  // A stack of name/value pairs. Scopes end by resizing the stack back to a saved size, not by
  // popping names.
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

// The implementation is held behind a unique_ptr, so moves transfer it whole.
TemplateSet::TemplateSet() : impl_(std::make_unique<Impl>()) {}
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;
TemplateSet::~TemplateSet() = default;

Result<TemplateSet> TemplateSet::parse(std::string_view file_name, std::string_view text, FunctionMap functions) {
  TemplateSet set;
  set.impl_->file_name = file_name;
  set.impl_->text = text;
  // Built-ins go in first, so a caller's function with the same name replaces them. Functions must
  // be complete before parse_into, because the parser rejects unknown identifiers.
  set.impl_->functions = builtin_functions();
  for (auto& [name, def] : functions) {
    // The executor recognizes and/or by name before it looks at the map, so a replacement would
    // never be called.
    if (name == "and" || name == "or") continue;  // evaluated lazily by the executor
    set.impl_->functions[name] = std::move(def);
  }
  if (auto r = parse_into(*set.impl_); !r) return fail(r.error());
  return set;
}

bool TemplateSet::has(std::string_view name) const {
  return impl_->trees.find(name) != impl_->trees.end();
}

Result<std::string> TemplateSet::execute(std::string_view name, const Value& data) const {
  const auto it = impl_->trees.find(name);
  if (it == impl_->trees.end()) {
    return fail(fmt::format("template: no template {} associated with template {}", gofmt::quote(name),
                            gofmt::quote(impl_->file_name)));
  }
  std::string out;
  try {
    State(*impl_, it->second, out, 0).run(data);
  } catch (const ExecError& e) {
    // The partial output in out is discarded; only the message is returned.
    return fail(e.message);
  }
  return out;
}

}  // namespace orvalen::tmpl
