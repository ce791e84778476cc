/*
 * Builds and walks the immutable tree behind an Error: a shared pointer to a node whose variant
 * holds a text, a wrapped cause, a list of members or a typed value. Success is the null pointer,
 * so Wrap, Join and WithValue make no node when given nothing that failed. Message renders the
 * tree by recursion, while Unwrap turns each node kind into a plain list of children, which lets
 * Is search without knowing the kinds.
 */
#include "internal/platform/rt/error.hpp"

#include <variant>

namespace tw::rt {
namespace detail {

struct Leaf {
  std::string text;
};
struct Wrapped {
  std::string phrase;
  Error cause;
};
struct Joined {
  std::vector<Error> members;
};
struct Typed {
  std::shared_ptr<const ErrorValue> value;
};

struct ErrorNode {
  std::variant<Leaf, Wrapped, Joined, Typed> body;
};

}  // namespace detail

std::vector<Error> ErrorValue::Unwrap() const { return {}; }

std::string Error::Message() const {
  if (!node_) return {};
  struct Visitor {
    std::string operator()(const detail::Leaf& l) const { return l.text; }
    std::string operator()(const detail::Wrapped& w) const {
      return w.phrase + ": " + w.cause.Message();
    }
    std::string operator()(const detail::Joined& j) const {
      std::string out;
      for (size_t i = 0; i < j.members.size(); ++i) {
        // The separator goes before every member but the first, so "a" and "b" give "a\nb" with no
        // trailing break.
        if (i) out += '\n';
        out += j.members[i].Message();
      }
      return out;
    }
    std::string operator()(const detail::Typed& t) const { return t.value->Message(); }
  };
  return std::visit(Visitor{}, node_->body);
}

std::vector<Error> Error::Unwrap() const {
  if (!node_) return {};
  if (const auto* w = std::get_if<detail::Wrapped>(&node_->body)) return {w->cause};
  if (const auto* j = std::get_if<detail::Joined>(&node_->body)) return j->members;
  if (const auto* t = std::get_if<detail::Typed>(&node_->body)) return t->value->Unwrap();
  return {};
}

const ErrorValue* Error::Value() const {
  if (!node_) return nullptr;
  if (const auto* t = std::get_if<detail::Typed>(&node_->body)) return t->value.get();
  return nullptr;
}

Sentinel::Sentinel(std::string_view text) : error_(New(std::string(text))) {}

// An empty message still makes a failure, because success is judged by the node and not by the
// text.
Error New(std::string message) {
  return Error(std::make_shared<const detail::ErrorNode>(detail::ErrorNode{detail::Leaf{std::move(message)}}));
}

Error Wrap(std::string_view phrase, Error cause) {
  if (!cause) return {};
  return Error(std::make_shared<const detail::ErrorNode>(
      detail::ErrorNode{detail::Wrapped{std::string(phrase), std::move(cause)}}));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> members;
  members.reserve(errors.size());
  for (auto& e : errors) {
    if (e) members.push_back(std::move(e));
  }
  // A single survivor still gets a join node, so the result has its own identity although its text
  // is unchanged.
  if (members.empty()) return {};
  return Error(std::make_shared<const detail::ErrorNode>(detail::ErrorNode{detail::Joined{std::move(members)}}));
}

Error WithValue(std::shared_ptr<const ErrorValue> value) {
  if (!value) return {};
  return Error(std::make_shared<const detail::ErrorNode>(detail::ErrorNode{detail::Typed{std::move(value)}}));
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success; past this line both nodes are non-null, so two empty errors
  // never reach the address comparison.
  if (!err || !target) return !err && !target;
  if (err.Node() == target.Node()) return true;
  for (const auto& child : err.Unwrap()) {
    if (Is(child, target)) return true;
  }
  return false;
}

}  // namespace tw::rt
