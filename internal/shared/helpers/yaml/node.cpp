/*
 * Turns YAML text into a Node tree and back, with yaml-cpp doing the parsing and the formatting.
 * Parse loads the text and Convert walks the result recursively; Emit walks a tree through
 * EmitNode. Both directions rely on ResolvePlain, which decides what an unquoted text stands for:
 * Convert types plain scalars with it, and EmitNode quotes strings and keys that it would take for
 * another kind. The two uses must agree, or a string could come back as a number.
 */
#include "internal/shared/helpers/yaml/node.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>

#include <fmt/format.h>

namespace tw::yaml {
namespace {

bool IsNullText(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

bool IsBoolText(std::string_view t) {
  return t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE";
}

bool IsIntText(const std::string& t) {
  // A sign is allowed only before decimal digits, and leading zeros are accepted, so 0042 counts
  // as an integer.
  static const std::regex re("[-+]?[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+");
  return std::regex_match(t, re);
}

bool IsFloatText(const std::string& t) {
  static const std::regex re(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return std::regex_match(t, re);
}

// The kind a plain (unquoted) scalar stands for.
Node::Kind ResolvePlain(const std::string& t) {
  // The order matters: the fraction and exponent in the float pattern are optional, so 42 matches
  // it too and must be caught as an integer first.
  if (IsNullText(t)) return Node::Kind::kNull;
  if (IsBoolText(t)) return Node::Kind::kBool;
  if (IsIntText(t)) return Node::Kind::kInt;
  if (IsFloatText(t)) return Node::Kind::kFloat;
  return Node::Kind::kString;
}

rt::Result<Node> Convert(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Node();
    case YAML::NodeType::Scalar: {
      const std::string& text = n.Scalar();
      const std::string& tag = n.Tag();
      // "?" marks a plain scalar; "!" a quoted or block one; anything else an explicit tag.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::String(text);
      Node::Kind kind = ResolvePlain(text);
      if (kind == Node::Kind::kNull) return Node();
      // The text is kept as written, not converted to a number, so 0x1f stays 0x1f when it is
      // emitted again.
      return Node::Scalar(kind, text);
    }
    case YAML::NodeType::Sequence: {
      List items;
      for (const auto& item : n) {
        auto child = Convert(item);
        if (!child) return child.error();
        items.push_back(std::move(*child));
      }
      return Node::MakeList(std::move(items));
    }
    case YAML::NodeType::Map: {
      Node out = Node::MakeMap();
      for (const auto& entry : n) {
        // Lists, maps and null are refused as keys, since the tree stores keys as strings. Marks
        // count lines from zero, hence the + 1 in the messages.
        if (!entry.first.IsScalar()) {
          return rt::Errorf("yaml: line {}: map keys must be scalars", entry.first.Mark().line + 1);
        }
        std::string key = entry.first.Scalar();
        if (out.Find(key) != nullptr) {
          return rt::Errorf("yaml: line {}: mapping key \"{}\" already defined", entry.first.Mark().line + 1, key);
        }
        auto child = Convert(entry.second);
        if (!child) return child.error();
        // The key is known to be absent here, so it is appended directly, which keeps file order
        // and spares the second search that Set would make.
        out.Entries().emplace_back(std::move(key), std::move(*child));
      }
      return out;
    }
  }
  return Node();
}

void EmitNode(YAML::Emitter& out, const Node& n) {
  switch (n.kind()) {
    case Node::Kind::kNull:
      out << YAML::Null;
      return;
    case Node::Kind::kBool:
    case Node::Kind::kInt:
    case Node::Kind::kFloat:
      // Written without quotes, so that reading the text back resolves it to the same kind.
      out << n.Text();
      return;
    case Node::Kind::kString:
      // The string 42 is written as "42", because plain it would read back as an integer, while
      // hello passes through plain. Texts that need quotes for their syntax, such as a: b, are
      // left to the emitter.
      if (ResolvePlain(n.Text()) != Node::Kind::kString) {
        out << YAML::DoubleQuoted << n.Text();
      } else {
        out << n.Text();
      }
      return;
    case Node::Kind::kList:
      out << YAML::BeginSeq;
      for (const auto& item : n.Items()) EmitNode(out, item);
      out << YAML::EndSeq;
      return;
    case Node::Kind::kMap:
      out << YAML::BeginMap;
      for (const auto& [key, value] : n.Entries()) {
        out << YAML::Key;
        // Keys are text in this tree, so one like 1234 is quoted to remain text for other YAML
        // readers as well.
        if (ResolvePlain(key) != Node::Kind::kString) {
          out << YAML::DoubleQuoted << key;
        } else {
          out << key;
        }
        out << YAML::Value;
        EmitNode(out, value);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

Node Node::Scalar(Kind kind, std::string text) {
  Node n;
  n.kind_ = kind;
  n.text_ = std::move(text);
  return n;
}

Node Node::Float(double v) {
  // NaN and the infinities are spelled out because fmt would print nan and inf, which IsFloatText
  // does not accept without the leading dot.
  if (std::isnan(v)) return Scalar(Kind::kFloat, ".nan");
  if (std::isinf(v)) return Scalar(Kind::kFloat, v > 0 ? ".inf" : "-.inf");
  std::string text = fmt::format("{}", v);
  // Keep a float a float when read back ("5" would read as an integer).
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return Scalar(Kind::kFloat, std::move(text));
}

Node Node::MakeList(List items) {
  Node n;
  n.kind_ = Kind::kList;
  n.children_ = std::move(items);
  return n;
}

Node Node::MakeMap(Map entries) {
  Node n;
  n.kind_ = Kind::kMap;
  n.children_ = std::move(entries);
  return n;
}

const Node* Node::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& [k, v] : Entries()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Dropping const is sound because this overload is called only on a non-const node, whose children
// are therefore not const either.
Node* Node::Find(std::string_view key) { return const_cast<Node*>(static_cast<const Node*>(this)->Find(key)); }

// A replaced key keeps its position and a new one goes to the end. The node must be a map:
// otherwise Find returns null and Entries() throws std::bad_variant_access.
void Node::Set(std::string key, Node value) {
  if (Node* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  Entries().emplace_back(std::move(key), std::move(value));
}

std::string_view Node::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInt: return "integer";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
  }
  return "unknown";
}

rt::Result<Node> Parse(std::string_view text) {
  try {
    // Convert runs inside the try as well, so a yaml-cpp exception from either step becomes an
    // error value and does not reach the caller.
    return Convert(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return rt::Errorf("yaml: {}", e.what());
  }
}

std::string Emit(const Node& node) {
  YAML::Emitter out;
  out.SetIndent(2);
  EmitNode(out, node);
  std::string text = out.c_str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace tw::yaml
