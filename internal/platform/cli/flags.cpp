/*
 * Stores flags with their defaults, turns command-line text into values and renders the usage
 * lines. The typed FlagSet methods write defaults straight into the flag, so Changed stays false
 * until Set accepts a value. Each set owns its flags through unique_ptr, so the pointers and
 * references handed out stay valid while more flags are added.
 */
#include "internal/platform/cli/flags.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tw::cli {
namespace {

// An empty list gives "[]", the text FlagUsages compares with to leave out the default.
std::string SliceText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out + "]";
}

// Escapes only quotes and backslashes; other characters, control characters included, pass through
// unchanged.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Flag::Flag(std::string name, char shorthand, FlagKind kind, std::string usage)
    : name_(std::move(name)), shorthand_(shorthand), kind_(kind), usage_(std::move(usage)) {}

rt::Error Flag::Set(std::string_view value) {
  switch (kind_) {
    case FlagKind::kBool: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
        bool_ = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
        bool_ = false;
      } else {
        // Returning here leaves the old value, the target and changed_ untouched. The text names
        // only the value, not the flag.
        return rt::Errorf("strconv.ParseBool: parsing {}: invalid syntax", GoQuote(value));
      }
      if (boolTarget_) *boolTarget_ = bool_;
      break;
    }
    case FlagKind::kString:
      string_ = value;
      break;
    case FlagKind::kStringSlice: {
      // Only the first value drops the default: with [a] as default, x gives [x], and a following
      // y,z gives [x,y,z].
      if (!changed_) slice_.clear();
      size_t i = 0;
      // Empty parts are skipped: "a,,b" gives a at 0, nothing at 2 and b at 3, then i becomes 5
      // and the loop ends. An empty value therefore just clears the default.
      while (i <= value.size()) {
        size_t j = value.find(',', i);
        if (j == std::string_view::npos) j = value.size();
        if (j > i) slice_.emplace_back(value.substr(i, j - i));
        i = j + 1;
      }
      break;
    }
  }
  changed_ = true;
  return {};
}

Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage, bool* target) {
  auto f = std::make_unique<Flag>(std::move(name), shorthand, FlagKind::kBool, std::move(usage));
  f->bool_ = def;
  f->defValue_ = def ? "true" : "false";
  f->boolTarget_ = target;
  // The target gets the default at registration and is written again by Set, so it must outlive
  // the flag's use.
  if (target) *target = def;
  return Add(std::move(f));
}

Flag& FlagSet::String(std::string name, char shorthand, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>(std::move(name), shorthand, FlagKind::kString, std::move(usage));
  f->string_ = def;
  f->defValue_ = std::move(def);
  return Add(std::move(f));
}

Flag& FlagSet::StringSlice(std::string name, char shorthand, std::vector<std::string> def, std::string usage) {
  auto f = std::make_unique<Flag>(std::move(name), shorthand, FlagKind::kStringSlice, std::move(usage));
  // The text form is taken before def is moved away.
  f->defValue_ = SliceText(def);
  f->slice_ = std::move(def);
  return Add(std::move(f));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  for (const auto& f : flags_) {
    // 0 means no shorthand, so it must not match the flags that have none.
    if (shorthand != 0 && f->Shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  return out;
}

// Works in two passes, because the padding depends on the longest head of all the flags.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<Flag*> sorted = flags;
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : sorted) {
    // Six spaces stand in for "  -c, ", so long names line up with or without a shorthand.
    std::string head = f->Shorthand() ? fmt::format("  -{}, --{}", f->Shorthand(), f->Name())
                                      : fmt::format("      --{}", f->Name());
    if (f->Kind() == FlagKind::kString) head += " string";
    if (f->Kind() == FlagKind::kStringSlice) head += " strings";
    width = std::max(width, head.size());
    std::string usage = f->Usage();
    switch (f->Kind()) {
      case FlagKind::kBool:
        if (f->DefValue() != "false") usage += " (default " + f->DefValue() + ")";
        break;
      case FlagKind::kString:
        if (!f->DefValue().empty()) usage += " (default " + GoQuote(f->DefValue()) + ")";
        break;
      case FlagKind::kStringSlice:
        if (f->DefValue() != "[]") usage += " (default " + f->DefValue() + ")";
        break;
    }
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  // The longest head gets three spaces, one that is two characters shorter gets five; width is the
  // maximum, so the subtraction cannot wrap.
  for (const auto& l : lines) out += l.head + std::string(width - l.head.size() + 3, ' ') + l.usage + "\n";
  return out;
}

}  // namespace tw::cli
