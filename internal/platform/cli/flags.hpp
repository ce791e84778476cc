#pragma once

// Command-line flags: booleans, texts and lists of texts, with long names, optional one-letter
// shorthands, defaults, usage texts and free annotations.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::cli {

enum class FlagKind { kBool, kString, kStringSlice };

class Flag {
 public:
  Flag(std::string name, char shorthand, FlagKind kind, std::string usage);

  const std::string& Name() const { return name_; }
  char Shorthand() const { return shorthand_; }
  FlagKind Kind() const { return kind_; }
  const std::string& Usage() const { return usage_; }
  // The default in text form: "false", "x", "[a,b]".
  const std::string& DefValue() const { return defValue_; }
  // True once the command line set the flag.
  bool Changed() const { return changed_; }

  bool BoolValue() const { return bool_; }
  const std::string& StringValue() const { return string_; }
  // A list flag's entries: each value given is one entry, and a value holding commas gives one
  // entry per comma-separated part. The first value given replaces the default.
  const std::vector<std::string>& SliceValue() const { return slice_; }

  // Sets the value from the command line.
  rt::Error Set(std::string_view value);

  std::map<std::string, std::vector<std::string>> Annotations;

 private:
  friend class FlagSet;
  std::string name_;
  char shorthand_;
  FlagKind kind_;
  std::string usage_;
  std::string defValue_;
  bool changed_ = false;
  bool bool_ = false;
  bool* boolTarget_ = nullptr;
  std::string string_;
  std::vector<std::string> slice_;
};

class FlagSet {
 public:
  // target, when given, follows the flag's value.
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage, bool* target = nullptr);
  Flag& String(std::string name, char shorthand, std::string def, std::string usage);
  Flag& StringSlice(std::string name, char shorthand, std::vector<std::string> def, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  bool Empty() const { return flags_.empty(); }
  // Sorted by name.
  std::vector<Flag*> Sorted() const;

 private:
  Flag& Add(std::unique_ptr<Flag> flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The usage lines of the flags, sorted by name, their descriptions aligned:
//   "  -c, --config strings   Path ... (default [a])"
//   "      --debug            Force debug."
std::string FlagUsages(const std::vector<Flag*>& flags);

}  // namespace tw::cli
