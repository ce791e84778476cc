#pragma once

// A YAML document as a plain tree: null, scalars that remember what they were written as
// (boolean, integer, floating-point number or text), lists, and maps that keep their keys in
// file order. Reading and writing go through yaml-cpp, which stays inside this folder's
// sources.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::yaml {

class Node;
using List = std::vector<Node>;
using Map = std::vector<std::pair<std::string, Node>>;

class Node {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap };

  Node() = default;  // null
  static Node Scalar(Kind kind, std::string text);
  static Node String(std::string text) { return Scalar(Kind::kString, std::move(text)); }
  static Node Bool(bool b) { return Scalar(Kind::kBool, b ? "true" : "false"); }
  static Node Int(int64_t v) { return Scalar(Kind::kInt, std::to_string(v)); }
  static Node Uint(uint64_t v) { return Scalar(Kind::kInt, std::to_string(v)); }
  static Node Float(double v);
  static Node MakeList(List items = {});
  static Node MakeMap(Map entries = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsScalar() const { return kind_ != Kind::kNull && kind_ != Kind::kList && kind_ != Kind::kMap; }
  bool IsList() const { return kind_ == Kind::kList; }
  bool IsMap() const { return kind_ == Kind::kMap; }

  // The scalar's text as written (empty for null, lists and maps).
  const std::string& Text() const { return text_; }
  const List& Items() const { return std::get<List>(children_); }
  List& Items() { return std::get<List>(children_); }
  const Map& Entries() const { return std::get<Map>(children_); }
  Map& Entries() { return std::get<Map>(children_); }

  // Map lookups by exact key; null when this is no map or the key is absent.
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  // Replaces the value under key, or appends the key.
  void Set(std::string key, Node value);

  // "null", "boolean", "integer", "float", "string", "list", "map".
  std::string_view KindName() const;

 private:
  Kind kind_ = Kind::kNull;
  std::string text_;
  std::variant<std::monostate, List, Map> children_;
};

// Parses one YAML document. An empty document is null. Plain scalars are typed the way the
// YAML core schema types them (true/false, integers, floats, null, else text); quoted and
// block scalars are texts. A map with the same key twice is an error.
rt::Result<Node> Parse(std::string_view text);

// Block-style YAML. Texts that would read back as another kind are quoted.
std::string Emit(const Node& node);

}  // namespace tw::yaml
