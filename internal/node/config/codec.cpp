/*
 * Converts between YAML trees and the configuration records, and finds file keys that the records
 * do not know. Settings lower-cases the keys and lays the environment over them; Decode then fills
 * a record from that tree, with the file as written beside it for names whose case matters. The
 * decoder, the encoder and the schema builder are all visitors passed to VisitFields, so the field
 * descriptions there drive reading, writing and the unknown-key check alike. Refused values are
 * collected and do not stop the walk, so one Decode can report several.
 */
#include "internal/node/config/codec.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/node/config/fields.hpp"
#include "internal/platform/logging/json_text.hpp"
#include "internal/utils/duration.hpp"

namespace tw::config::codec {
namespace {

using fields::Omit;
using yaml::Node;
using Kind = Node::Kind;

__extension__ typedef __int128 Int128;  // wide enough for every int64 and uint64

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Rebuilds the tree with lower-case keys, maps inside lists included, and leaves the values as
// they are. Keys that differ only in case meet under one name here.
Node LowerKeys(const Node& n) {
  if (n.IsList()) {
    yaml::List items;
    for (const auto& item : n.Items()) items.push_back(LowerKeys(item));
    return Node::MakeList(std::move(items));
  }
  if (!n.IsMap()) return n;
  Node out = Node::MakeMap();
  for (const auto& [key, value] : n.Entries()) out.Set(Lower(key), LowerKeys(value));
  return out;
}

// Overrides only keys already in the tree: a variable for a key that is absent has no effect. The
// path node.ops, for instance, is looked up as the prefix followed by _NODE_OPS.
void ApplyEnv(Node& n, const std::string& path, const Getenv& getenv) {
  for (auto& [key, value] : n.Entries()) {
    std::string child = path.empty() ? key : path + "." + key;
    // Only a map with entries is descended into. An empty map, a null, a list or a scalar is a
    // leaf, which a variable can replace as a whole.
    if (value.IsMap() && !value.Entries().empty()) {
      ApplyEnv(value, child, getenv);
      continue;
    }
    std::string name = std::string(kEnvPrefix) + "_" + Upper(child);
    for (char& c : name) {
      if (c == '.') c = '_';
    }
    const char* env = getenv(name);
    // A variable set to an empty text counts as unset. The override is a String node whatever the
    // field's type, which is why the decoder also reads numbers, booleans and durations from text.
    if (env != nullptr && *env != '\0') value = Node::String(env);
  }
}

// Booleans the way operators write them in the environment: 1 t T TRUE true True and
// 0 f F FALSE false False.
std::optional<bool> ParseBoolText(std::string_view t) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == no) return false;
  }
  return std::nullopt;
}

// An optionally signed integer, decimal or with a 0x, 0o or 0b prefix.
std::optional<Int128> ParseIntText(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  unsigned base = 10;
  // A prefix needs at least one character after it, so a bare "0x" stays decimal and fails at the
  // x. A leading zero alone does not mean octal: "010" is ten.
  if (t.size() > 2 && t[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(t[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  Int128 v = 0;
  for (char c : t) {
    // A character that is no digit becomes 99, above every base, and is refused by the same test
    // as a digit too large for the base. "0x1F" gives 1, then 1 * 16 + 15 = 31.
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                            : 99;
    if (d >= static_cast<int>(base)) return std::nullopt;
    v = v * base + d;
    // Stopping here keeps a long run of digits from overflowing the 128-bit value. 2^64 itself
    // still passes and is left to the range check of the field's type.
    if (v > (static_cast<Int128>(1) << 64)) return std::nullopt;
  }
  return neg ? -v : v;
}

// Reads YAML's names for infinity and not-a-number first, then whole numbers, so that prefixed
// forms work too ("0o17" gives 15), and leaves the rest to strtod.
std::optional<double> ParseFloatText(std::string_view t) {
  if (t == ".inf" || t == "+.inf" || t == ".Inf" || t == ".INF") return std::numeric_limits<double>::infinity();
  if (t == "-.inf" || t == "-.Inf" || t == "-.INF") return -std::numeric_limits<double>::infinity();
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (auto i = ParseIntText(t)) return static_cast<double>(*i);
  std::string s(t);
  // strtod skips leading white space, so such a text is refused beforehand; the end test below
  // refuses trailing characters, as in "1.5x".
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

void AppendJSON(std::string& out, const Node& n);

// A value as the refusal names it: a scalar as written, a list or map as JSON, cut short.
std::string ValueText(const Node& n) {
  if (n.IsScalar()) return n.Text();
  std::string out;
  AppendJSON(out, n);
  // 61 bytes and three dots make 64, so a shortened text is no longer than the longest one left
  // whole.
  if (out.size() > 64) out = out.substr(0, 61) + "...";
  return out;
}

// What a field of type T needs, for the refusal's reason.
template <class T>
std::string_view Wanted() {
  // bool is an integral type as well, so it has to be tested before the integer branch.
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>) return "a text";
  else if constexpr (std::is_floating_point_v<T>) return "a number";
  else if constexpr (std::is_integral_v<T>) return "an integer";
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "a duration";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "a list of texts";
  else return "a map";
}

// The type's name in the error text. The two 64-bit types are tested before the general integer
// branch, which would otherwise call them "int".
template <class T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_integral_v<T>) return "int";
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "duration";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "[]string";
  else return "map";
}

// Fills a record from the settings tree, one Field call per record field, with an Into overload
// chosen by the field's type. A refused scalar or list leaves its target unchanged and adds one
// entry each to errors and problems, so the two lists stay in step.
class Decoder {
 public:
  Decoder(const Node& settings, const Node& file) : current_(&settings), file_(&file) {}

  // A missing or null key leaves the value as it was, so defaults put into the record before
  // decoding survive. The lookup uses the lower-cased key, while path_ keeps the record's own
  // spelling for messages.
  template <class T>
  void Field(std::string_view key, T& value, Omit = Omit::kNever) {
    const Node* n = current_->Find(Lower(key));
    if (n == nullptr || n->IsNull()) return;
    path_.emplace_back(key);
    Into(*n, value);
    path_.pop_back();
  }

  std::vector<std::string> errors;
  std::vector<Problem> problems;

 private:
  std::string Path() const {
    std::string p;
    for (const auto& part : path_) p += (p.empty() ? "" : ".") + part;
    return p;
  }

  // One refused value: the decoder's text and the setting's problem.
  bool Refuse(const Node& n, std::string text, std::string reason) {
    // The false returned at the end lets an Into overload report and fail in one return statement.
    errors.push_back(std::move(text));
    problems.push_back({.Key = Path(), .Value = ValueText(n), .Reason = std::move(reason), .Origin = {}});
    return false;
  }

  // For a node of a kind the field cannot take at all, such as a map for a boolean; CannotParse is
  // for a usable kind whose text does not read as the type.
  template <class T>
  bool Mismatch(const Node& n) {
    return Refuse(n,
                  fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", Path(),
                              TypeName<T>(), n.KindName(), n.Text()),
                  fmt::format("not {} but a {}", Wanted<T>(), n.KindName()));
  }

  template <class T>
  bool CannotParse(const Node& n) {
    return Refuse(n, fmt::format("cannot parse '{}' as {}: invalid syntax in '{}'", Path(), TypeName<T>(), n.Text()),
                  fmt::format("not {}", Wanted<T>()));
  }

  // A number with a fraction where a whole one is needed (a port of 9151.5 is no port).
  template <class T>
  bool NotWhole(const Node& n) {
    return Refuse(n, fmt::format("cannot parse '{}' as {}: '{}' is not an integer", Path(), TypeName<T>(), n.Text()),
                  "not an integer");
  }

  // Any scalar will do: an unquoted number or boolean fills a text field with its own text.
  bool Into(const Node& n, std::string& out) {
    if (!n.IsScalar()) return Mismatch<std::string>(n);
    out = n.Text();
    return true;
  }

  bool Into(const Node& n, bool& out) {
    switch (n.kind()) {
      case Kind::kBool:
        out = n.Text() == "true" || n.Text() == "True" || n.Text() == "TRUE";
        return true;
      case Kind::kString: {
        // An empty text reads as false here, and as zero in the number overloads, instead of being
        // refused.
        if (n.Text().empty()) {
          out = false;
          return true;
        }
        auto b = ParseBoolText(n.Text());
        if (!b) return CannotParse<bool>(n);
        out = *b;
        return true;
      }
      case Kind::kInt:
      case Kind::kFloat: {
        auto f = ParseFloatText(n.Text());
        if (!f) return CannotParse<bool>(n);
        // Any number but zero is true: 2 gives true and 0.0 gives false.
        out = *f != 0;
        return true;
      }
      default:
        return Mismatch<bool>(n);
    }
  }

  // Brings each accepted form to a 128-bit value first, so that one range check serves all widths
  // and signs. A -1 meant for an unsigned field is then seen as below its minimum and does not
  // wrap round.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  bool Into(const Node& n, T& out) {
    Int128 v = 0;
    switch (n.kind()) {
      case Kind::kBool:
        v = n.Text() == "true" || n.Text() == "True" || n.Text() == "TRUE";
        break;
      case Kind::kInt:
      case Kind::kString: {
        if (n.Text().empty()) {
          v = 0;
          break;
        }
        auto i = ParseIntText(n.Text());
        if (!i) {
          // A number written with a fraction or an exponent fills an integer only when it is whole.
          auto f = n.kind() == Kind::kString ? ParseFloatText(n.Text()) : std::nullopt;
          // The text "1e3" gets here and gives 1000, while "1.5" is refused as not whole. Infinity
          // and not-a-number must be ruled out before the cast, which is undefined for them; the
          // bound lies just under 2^64, about 1.845e19.
          if (!f || !std::isfinite(*f) || std::fabs(*f) > 1.8e19) return CannotParse<T>(n);
          if (std::trunc(*f) != *f) return NotWhole<T>(n);
          v = static_cast<Int128>(*f);
          break;
        }
        v = *i;
        break;
      }
      case Kind::kFloat: {
        auto f = ParseFloatText(n.Text());
        if (!f || !std::isfinite(*f) || std::fabs(*f) > 1.8e19) return CannotParse<T>(n);
        // 3.0 equals its truncation and is stored as 3; 2.5 does not and is refused, not rounded.
        if (std::trunc(*f) != *f) return NotWhole<T>(n);
        v = static_cast<Int128>(*f);
        break;
      }
      default:
        return Mismatch<T>(n);
    }
    // The parser lets 2^64 through, one above the largest uint64, so it is refused here. The cast
    // below relies on this check to lose nothing.
    if (v < static_cast<Int128>(std::numeric_limits<T>::min()) ||
        v > static_cast<Int128>(std::numeric_limits<T>::max())) {
      return Refuse(n, fmt::format("cannot parse '{}', {} overflows {}", Path(), n.Text(), TypeName<T>()),
                    fmt::format("out of range ({} to {})", std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
    out = static_cast<T>(v);
    return true;
  }

  bool Into(const Node& n, double& out) {
    if (n.kind() == Kind::kBool) {
      out = n.Text() == "true" || n.Text() == "True" || n.Text() == "TRUE";
      return true;
    }
    if (!n.IsScalar()) return Mismatch<double>(n);
    if (n.kind() == Kind::kString && n.Text().empty()) {
      out = 0;
      return true;
    }
    auto f = ParseFloatText(n.Text());
    if (!f) return CannotParse<double>(n);
    out = *f;
    return true;
  }

  bool Into(const Node& n, std::chrono::nanoseconds& out) {
    // A plain number counts nanoseconds and follows the integer rules: 5000000000 is five seconds,
    // and 1e9 is accepted as one second because it is whole.
    if (n.kind() == Kind::kInt || n.kind() == Kind::kFloat) {
      int64_t ns = 0;
      if (!Into(n, ns)) return false;
      out = std::chrono::nanoseconds(ns);
      return true;
    }
    if (n.kind() != Kind::kString) return Mismatch<std::chrono::nanoseconds>(n);
    // A count of nanoseconds (as the environment gives it) or a duration text such as "10s".
    if (ParseIntText(n.Text())) {
      int64_t ns = 0;
      if (!Into(n, ns)) return false;
      out = std::chrono::nanoseconds(ns);
      return true;
    }
    auto d = utils::ParseDuration(n.Text());
    if (!d) {
      return Refuse(n, fmt::format("cannot parse '{}' as duration: {}", Path(), d.error().Message()),
                    "not a duration: " + d.error().Message());
    }
    out = *d;
    return true;
  }

  bool Into(const Node& n, std::vector<std::string>& out) {
    if (n.IsMap()) return Mismatch<std::vector<std::string>>(n);
    // A lone scalar becomes a list of one. An override from the environment arrives this way, so
    // "a,b" is a single item and is not split at the comma.
    if (n.IsScalar()) {
      out = {n.Text()};
      return true;
    }
    // Items are gathered aside and moved over only if all were accepted, so a refused one leaves
    // the old list in place. The loop goes on after a refusal to report the later ones too, with
    // the item's index, from 0, as the last part of the path.
    std::vector<std::string> items;
    bool ok = true;
    for (size_t i = 0; i < n.Items().size(); ++i) {
      const Node& item = n.Items()[i];
      path_.push_back(std::to_string(i));
      std::string s;
      if (item.IsNull()) {
        items.emplace_back();
      } else if (Into(item, s)) {
        items.push_back(std::move(s));
      } else {
        ok = false;
      }
      path_.pop_back();
    }
    if (ok) out = std::move(items);
    return ok;
  }

  // Makes the optional present once the key has a usable value, so a written 0 differs from an
  // absent key. A record is created with its own defaults, or kept if already there, and then
  // filled field by field; another type is stored only after it parses.
  template <class T>
  bool Into(const Node& n, std::optional<T>& out) {
    if constexpr (fields::kIsRecord<T>) {
      if (!n.IsMap()) return Mismatch<T>(n);
      if (!out) out.emplace();
      return Into(n, *out);
    } else {
      T value = out.value_or(T{});
      if (!Into(n, value)) return false;
      out = std::move(value);
      return true;
    }
  }

  // Adds or replaces rules by name, so entries already in the record and not named by the settings
  // stay. It returns true even when a table is refused, since the refusal is already in the error
  // lists.
  bool Into(const Node& n, EndpointsConfig& out) {
    if (!n.IsMap()) return Mismatch<EndpointsConfig>(n);
    if (const Node* groups = n.Find("groups"); groups != nullptr && !groups->IsNull()) {
      path_.emplace_back("groups");
      if (groups->IsMap()) {
        for (const auto& [name, value] : groups->Entries()) out.Groups[name] = EndpointRule(value);
      } else {
        Mismatch<EndpointGroups>(*groups);
      }
      path_.pop_back();
    }
    if (const Node* methods = n.Find("methods"); methods != nullptr && !methods->IsNull()) {
      // Method names are case-sensitive: read them from the file as written, not from the
      // lower-cased settings. They therefore cannot be overridden from the environment.
      const Node* original = file_;
      // path_ leads from the root of the file to this section. Once a step is not found the
      // pointer stays null, and the method rules are left as they are.
      for (const auto& part : path_) original = original ? original->Find(part) : nullptr;
      original = original ? original->Find("methods") : nullptr;
      if (original != nullptr && original->IsMap()) {
        for (const auto& [name, value] : original->Entries()) out.Methods[name] = EndpointRule(value);
      } else if (original != nullptr && !original->IsNull()) {
        // path_ ends at the section here, unlike in the groups branch, so ".methods" is added by
        // hand.
        errors.push_back(fmt::format("unmarshal config file: '{}.methods' expected a map, got '{}'", Path(),
                                     original->KindName()));
        problems.push_back({.Key = Path() + ".methods", .Value = ValueText(*original),
                            .Reason = fmt::format("not a map but a {}", original->KindName()), .Origin = {}});
      }
    }
    return true;
  }

  template <class T>
    requires fields::kIsRecord<T>
  bool Into(const Node& n, T& out) {
    if (!n.IsMap()) {
      return Refuse(n, fmt::format("'{}' expected a map, got '{}'", Path(), n.KindName()),
                    fmt::format("not a map but a {}", n.KindName()));
    }
    // Nested fields are looked up in this map, so current_ points to it during the visit. It must
    // be put back afterwards, or the parent's next field would be searched for in the wrong
    // section.
    const Node* saved = current_;
    current_ = &n;
    fields::VisitFields(*this, out);
    current_ = saved;
    // True means that the node was a map; fields refused inside it show only in the error lists.
    return true;
  }

  // Both trees are borrowed and must outlive the decoder.
  const Node* current_;
  const Node* file_;
  // The keys from the root to the value being read. A push needs its pop on every way out, or the
  // paths of later messages would be wrong.
  std::vector<std::string> path_;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Judges by the written form: an empty text, a zero, "0s" and false count as zero, and so does a
// map whose entries are all zero. A list counts only when it has no items, so a list of zeros is
// not zero.
bool IsZeroNode(const Node& n) {
  switch (n.kind()) {
    case Kind::kNull: return true;
    case Kind::kList: return n.Items().empty();
    case Kind::kMap:
      for (const auto& [key, value] : n.Entries()) {
        if (!IsZeroNode(value)) return false;
      }
      return true;
    default: {
      const std::string& t = n.Text();
      return t.empty() || t == "0" || t == "0.0" || t == "0s" || t == "false";
    }
  }
}

// Builds a file-form map from a record, with an Of overload chosen by the field's type. A nested
// record gets an encoder of its own, which is handed the matching part of the defaults.
class Encoder {
 public:
  // defaults: the same record's built-in defaults in file form, or null; omitEmpty as Encode.
  Encoder(const Node* defaults, bool omitEmpty) : defaults_(defaults), omitEmpty_(omitEmpty) {}

  template <class T>
  void Field(std::string_view key, const T& value, Omit omit = Omit::kNever) {
    const Node* def = defaults_ ? defaults_->Find(key) : nullptr;
    Node n = Of(value, def);
    // An optional value is empty only when absent: a present zero (or a present record of
    // zeros) is written, so that it reads back present.
    bool empty = false;
    if constexpr (kIsOptional<T>) {
      empty = !value.has_value();
    } else {
      empty = IsZeroNode(n);
    }
    // A field is left out only when it may be, is empty, and has no default or an empty one. With
    // a default of 5 and a set value of 0 the zero is written, because leaving it out would bring
    // the 5 back on the next load.
    if (omitEmpty_ && omit == Omit::kEmpty && empty && (def == nullptr || IsZeroNode(*def))) return;
    out.Set(std::string(key), std::move(n));
  }

  Node out = Node::MakeMap();

 private:
  Node Of(const std::string& v, const Node*) { return Node::String(v); }
  Node Of(bool v, const Node*) { return Node::Bool(v); }
  Node Of(double v, const Node*) { return Node::Float(v); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Node Of(T v, const Node*) {
    // Unsigned values have a path of their own, as a uint64 above 2^63 - 1 does not fit a signed
    // 64-bit integer.
    if constexpr (std::is_signed_v<T>) {
      return Node::Int(v);
    } else {
      return Node::Uint(v);
    }
  }
  Node Of(std::chrono::nanoseconds v, const Node*) { return Node::String(utils::FormatDuration(v)); }
  Node Of(const std::vector<std::string>& v, const Node*) {
    yaml::List items;
    for (const auto& s : v) items.push_back(Node::String(s));
    return Node::MakeList(std::move(items));
  }
  template <class T>
  Node Of(const std::optional<T>& v, const Node* def) {
    return v ? Of(*v, def) : Node();
  }
  Node Of(const EndpointConfig& v, const Node*) {
    // Without a limit the rule takes the short form, a bare boolean; with one it becomes a map
    // such as enabled: true, ratelimit: 2.5. EndpointRule reads both.
    if (!v.RateLimit) return Node::Bool(v.Enabled);
    return Node::MakeMap({{"enabled", Node::Bool(v.Enabled)}, {"ratelimit", Node::Float(*v.RateLimit)}});
  }
  Node Of(const EndpointsConfig& v, const Node*) {
    Node tables = Node::MakeMap();
    auto table = [&](const char* key, const std::map<std::string, EndpointConfig>& entries) {
      if (omitEmpty_ && entries.empty()) return;
      Node m = Node::MakeMap();
      for (const auto& [name, setting] : entries) m.Set(name, Of(setting, nullptr));
      tables.Set(key, std::move(m));
    };
    table("groups", v.Groups);
    table("methods", v.Methods);
    return tables;
  }
  template <class T>
    requires fields::kIsRecord<T>
  Node Of(const T& v, const Node* def) {
    // Defaults that are not a map have no fields to compare with, so the nested encoder then works
    // as if there were none.
    Encoder nested(def != nullptr && def->IsMap() ? def : nullptr, omitEmpty_);
    fields::VisitFields(nested, v);
    return std::move(nested.out);
  }

  const Node* defaults_;
  bool omitEmpty_;
};

void AppendJSON(std::string& out, const Node& n) {
  switch (n.kind()) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += n.Text() == "true" || n.Text() == "True" || n.Text() == "TRUE" ? "true" : "false"; return;
    case Kind::kInt:
    case Kind::kFloat: {
      auto f = ParseFloatText(n.Text());
      // JSON has no hexadecimal or octal numbers and no infinity, so 0x10 and .inf are written as
      // quoted texts, while a plain number keeps the spelling it had.
      bool plain = f && std::isfinite(*f) && n.Text().find_first_of("xXoO") == std::string::npos;
      if (plain) {
        out += n.Text();
      } else {
        logging::json::AppendString(out, n.Text());
      }
      return;
    }
    case Kind::kString: logging::json::AppendString(out, n.Text()); return;
    case Kind::kList: {
      out += '[';
      for (size_t i = 0; i < n.Items().size(); ++i) {
        if (i) out += ',';
        AppendJSON(out, n.Items()[i]);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : n.Entries()) {
        if (!first) out += ',';
        first = false;
        logging::json::AppendString(out, key);
        out += ':';
        AppendJSON(out, value);
      }
      out += '}';
      return;
    }
  }
}

// The keys the loader reads, as a tree walked beside a file's tree.
struct Schema {
  enum class Kind { kLeaf, kRecord, kNames };  // kNames: any name, each child `each`
  Kind kind = Kind::kLeaf;
  std::vector<std::pair<std::string, Schema>> children;  // keys as the records name them
  // Held by pointer because a Schema cannot contain itself by value, and shared so that the groups
  // and methods tables use one description of a setting.
  std::shared_ptr<Schema> each;

  // The caller must pass the key already in lower case; only the stored names are lowered here. It
  // returns null when there is no such key.
  const Schema* Child(std::string_view lowerKey) const {
    for (const auto& [key, child] : children) {
      if (Lower(key) == lowerKey) return &child;
    }
    return nullptr;
  }
  Schema* Child(std::string_view lowerKey) { return const_cast<Schema*>(std::as_const(*this).Child(lowerKey)); }
  // The reference points into the children vector, so it is good only until the next Add on the
  // same node, which may move the elements.
  Schema& Add(std::string key) { return children.emplace_back(std::move(key), Schema{}).second; }
};

// Turns the record types into a Schema, using the visited values for their types and not for what
// they hold.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(Schema& s) : s_(s) {}

  template <class T>
  void Field(std::string_view key, const T& value, Omit = Omit::kNever) {
    Fill(s_.Add(std::string(key)), value);
  }

 private:
  template <class T>
  static void Fill(Schema& s, const T& value) {
    if constexpr (kIsOptional<T>) {
      // An absent optional has no record to visit, so a fresh one stands in and its keys still
      // become known.
      Fill(s, typename T::value_type{});
    } else if constexpr (std::is_same_v<T, EndpointsConfig>) {
      // Groups and methods are named by the JSON-RPC front end; each setting is a boolean or
      // a map of these two.
      s.kind = Schema::Kind::kRecord;
      auto setting = std::make_shared<Schema>();
      setting->kind = Schema::Kind::kRecord;
      setting->Add("enabled");
      setting->Add("ratelimit");
      for (const char* table : {"groups", "methods"}) {
        Schema& names = s.Add(table);
        names.kind = Schema::Kind::kNames;
        names.each = setting;
      }
    } else if constexpr (fields::kIsRecord<T>) {
      s.kind = Schema::Kind::kRecord;
      SchemaBuilder nested(s);
      fields::VisitFields(nested, value);
    }
  }

  Schema& s_;
};

// Built once, on the first call, from a default record. The chain of Child calls below needs the
// records to have node, ops and endpoints under these names: after a rename it would follow a null
// pointer.
const Schema& FileSchema() {
  static const Schema schema = [] {
    Schema root;
    root.kind = Schema::Kind::kRecord;
    SchemaBuilder builder(root);
    const rawConfig record{};
    fields::VisitFields(builder, record);
    // Accepted and ignored: the shipped template has always listed it.
    root.Child("node")->Child("ops")->Child("endpoints")->Add("balance");
    return root;
  }();
  return schema;
}

// Lists a section before its contents: node, then node.ops, then node.ops.endpoints. Names under a
// kNames table are free, so nothing below such a table is listed.
void KnownPaths(const Schema& s, const std::string& path, std::vector<std::string>& out) {
  for (const auto& [key, child] : s.children) {
    std::string full = path.empty() ? key : path + "." + key;
    out.push_back(full);
    KnownPaths(child, full, out);
  }
}

// Edit distance counting a swap of two neighbours as one edit.
size_t Distance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits that turn the first i letters of a into the first j of b; the
  // first row and column are pure insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The swap case: "prot" against "port" costs 1 through this line, where two substitutions
      // would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string_view LastPart(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// Whether d edits of a key of len letters are a slip: at most two, and at most one in three
// letters.
bool Close(size_t d, size_t len) { return d <= 2 && d * 3 <= len; }

// The known key nearest to an unknown one: by the whole path (a slip in one part), or by the
// last part alone (a key put in the wrong section).
std::string Nearest(const std::string& unknown) {
  static const std::vector<std::string> known = [] {
    std::vector<std::string> out;
    KnownPaths(FileSchema(), "", out);
    return out;
  }();
  const std::string u = Lower(unknown);
  const std::string uLast(LastPart(u));
  // Stays empty when no key is close enough, which means no suggestion.
  std::string best;
  size_t bestD = SIZE_MAX, bestFull = SIZE_MAX;
  for (const auto& k : known) {
    const std::string lk = Lower(k);
    size_t full = Distance(u, lk);
    size_t d = SIZE_MAX;
    // The limit grows with the length: a key of three to five letters may differ by one edit, a
    // longer one by two, and a shorter one by none.
    if (Close(full, u.size())) d = full;
    // Finds a key in the wrong section: node.endpoints is four edits from node.ops.endpoints, too
    // far as a path, but the last parts are equal and give distance 0.
    if (size_t last = Distance(uLast, LastPart(lk)); Close(last, uLast.size())) d = std::min(d, last);
    if (d == SIZE_MAX) continue;
    // Several sections can hold the same last part, so a tie goes to the key whose whole path is
    // nearer.
    if (d < bestD || (d == bestD && full < bestFull)) {
      best = k;
      bestD = d;
      bestFull = full;
    }
  }
  return best;
}

// Walks the file and the schema side by side. An unknown key is reported once and its contents are
// skipped, since nothing in the schema describes them.
void FindUnknown(const Node& file, const Schema& s, const std::string& path, std::vector<UnknownKey>& out) {
  // A value that is not a map has no keys to check, such as an endpoint setting written as a bare
  // boolean.
  if (!file.IsMap()) return;
  for (const auto& [key, value] : file.Entries()) {
    std::string full = path.empty() ? key : path + "." + key;
    // In a table of free names each name is accepted, and its value is checked against the shared
    // description.
    const Schema* child = s.kind == Schema::Kind::kNames ? s.each.get() : s.Child(Lower(key));
    if (child == nullptr) {
      // A slip in a key of this section first (a group's "ratelimt"), else anywhere.
      std::string nearest;
      size_t bestD = SIZE_MAX;
      for (const auto& [known, unused] : s.children) {
        size_t d = Distance(Lower(key), Lower(known));
        // "ratelimt" is one edit from "ratelimit", and 1 * 3 is within its 8 letters, so it is
        // suggested. The strict comparison keeps the earlier key on a tie.
        if (Close(d, key.size()) && d < bestD) {
          nearest = path.empty() ? known : path + "." + known;
          bestD = d;
        }
      }
      out.push_back({full, nearest.empty() ? Nearest(full) : nearest});
      continue;
    }
    if (child->kind != Schema::Kind::kLeaf) FindUnknown(value, *child, full, out);
  }
}

}  // namespace

// Paths keep the file's own spelling, and the second part of an entry is empty when no known key
// is near.
std::vector<UnknownKey> UnknownKeys(const Node& file) {
  std::vector<UnknownKey> out;
  FindUnknown(file, FileSchema(), "", out);
  return out;
}

Node Settings(const Node& file, const Getenv& getenv) {
  // The keys are lowered first because the decoder looks them up in lower case; the file's tree is
  // left alone, and Decode needs it for the method names. If the root is not a map, the
  // environment is not applied.
  Node settings = LowerKeys(file);
  if (settings.IsMap()) ApplyEnv(settings, "", getenv);
  return settings;
}

// A null tree, as from an empty file, is accepted and leaves the record as it was. After an error
// the record may be partly filled, as fields that were accepted have already been stored.
rt::Error Decode(const Node& settings, const Node& file, rawConfig& out) {
  if (settings.IsNull()) return {};
  if (!settings.IsMap()) return rt::Errorf("expected a map, got '{}'", settings.KindName());
  Decoder decoder(settings, file);
  fields::VisitFields(decoder, out);
  if (decoder.errors.empty()) return {};
  std::string text = fmt::format("{} error(s) decoding:\n", decoder.errors.size());
  for (const auto& e : decoder.errors) text += "\n* " + e;
  return rt::MakeError<InvalidSettings>(rt::New(std::move(text)), std::move(decoder.problems));
}

// Reads one group's or method's rule without ever refusing it. A text that is no boolean, a
// number, a null or a list all mean enabled with no limit.
EndpointConfig EndpointRule(const Node& value) {
  if (value.kind() == Kind::kBool || value.kind() == Kind::kString) {
    // A text is what the environment gives; it means what it says when it holds a boolean.
    if (auto b = ParseBoolText(value.Text())) return {*b, std::nullopt};
    return {true, std::nullopt};
  }
  if (value.IsMap()) {
    EndpointConfig out;
    if (const Node* enabled = value.Find("enabled");
        enabled != nullptr && (enabled->kind() == Kind::kBool || enabled->kind() == Kind::kString)) {
      // Inside a map a text that is no boolean means disabled, unlike the bare form above. Without
      // an "enabled" key the record's own default stands.
      out.Enabled = ParseBoolText(enabled->Text()).value_or(false);
    }
    if (const Node* limit = value.Find("ratelimit")) {
      std::optional<double> number;
      if (limit->kind() == Kind::kInt || limit->kind() == Kind::kFloat || limit->kind() == Kind::kString) {
        number = ParseFloatText(limit->Text());
      }
      // A limit that is present but unreadable becomes 0 and not an absent limit.
      out.RateLimit = number.value_or(0);
    }
    return out;
  }
  return {true, std::nullopt};
}

// With no defaults and no omission, every visited field is written, zeros included.
Node Encode(const rawConfig& config) {
  Encoder encoder(nullptr, false);
  fields::VisitFields(encoder, config);
  return std::move(encoder.out);
}

Node Encode(const Config& config, bool omitEmpty) {
  // The defaults go through the same encoding as the config, so the two trees can be compared key
  // by key. This call picks the raw overload above and does not recurse.
  Node defaults = Encode(DefaultRawConfig());
  Encoder encoder(omitEmpty ? &defaults : nullptr, omitEmpty);
  fields::VisitFields(encoder, config);
  return std::move(encoder.out);
}

std::string ToJSON(const Node& node) {
  std::string out;
  AppendJSON(out, node);
  return out;
}

}  // namespace tw::config::codec
