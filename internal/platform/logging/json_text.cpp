/*
 * Writes log values as JSON text into a caller's buffer and reads such objects back as a list of
 * members. On the way out, AppendValue visits the value with ValueWriter, which sends strings and
 * error messages through AppendString for escaping. On the way in, ParseObject drives a Reader, a
 * cursor that only moves forward: string values are decoded, other values are cut out as text.
 * Both directions append to what they are given and do not clear it first.
 */
#include "internal/platform/logging/json_text.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "internal/platform/text/utf8.hpp"

namespace tw::logging::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

using text::Utf8Length;

// Splits a code point into six-bit groups behind a first byte that marks the length. For 0xe9 the
// second branch gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

struct ValueWriter {
  std::string& out;
  void operator()(std::monostate) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(int64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
  void operator()(uint64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
  void operator()(double d) const {
    // JSON has no literal for NaN or the infinities, so they are written as strings to keep the
    // line parseable.
    if (std::isnan(d)) {
      out += "\"NaN\"";
    } else if (std::isinf(d)) {
      out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
      fmt::format_to(std::back_inserter(out), "{}", d);
    }
  }
  void operator()(const std::string& s) const { AppendString(out, s); }
  void operator()(const rt::Error& e) const {
    if (e) {
      AppendString(out, e.Message());
    } else {
      out += "null";
    }
  }
  void operator()(const Bytes& b) const {
    out += "\"0x";
    for (uint8_t c : b.data) {
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
    out += '"';
  }
  // Empty raw text would leave nothing after the colon and break the line, so null takes its
  // place.
  void operator()(const RawJson& j) const { out += j.text.empty() ? std::string_view("null") : std::string_view(j.text); }
  void operator()(const BytesList& l) const {
    out += '[';
    for (size_t i = 0; i < l.items.size(); ++i) {
      if (i > 0) out += ',';
      (*this)(Bytes{l.items[i]});
    }
    out += ']';
  }
};

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  void SkipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // On a mismatch only white space is consumed, so the caller can try another character next.
  bool Eat(char c) {
    SkipSpace();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == t_.size();
  }
  char Peek() {
    SkipSpace();
    return i_ < t_.size() ? t_[i_] : '\0';
  }

  // Appends the decoded text to out, so the caller passes an empty string. A missing closing
  // quote, a backslash at the very end or an unknown escape fails.
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xd800 && cp <= 0xdbff && i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
            i_ += 2;
            uint32_t lo = 0;
            if (!Hex4(lo)) return false;
            // A surrogate pair joins into one code point: d83d and de00 give 0x10000 + (0x3d <<
            // 10) + 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Any value, kept as its text.
  bool RawValue(std::string& out) {
    SkipSpace();
    const size_t start = i_;
    int depth = 0;
    bool inString = false;
    // Only a comma or closing bracket at depth 0 and outside a string ends the value, and it is
    // left for ParseObject to read. In [1,"x,y"],"k" the first comma is at depth 1, the second is
    // inside a string, and the third stops the scan.
    for (; i_ < t_.size(); ++i_) {
      char c = t_[i_];
      if (inString) {
        if (c == '\\') {
          ++i_;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (depth != 0 || inString) return false;
    size_t end = i_;
    while (end > start && (t_[end - 1] == ' ' || t_[end - 1] == '\n' || t_[end - 1] == '\r' || t_[end - 1] == '\t')) {
      --end;
    }
    out.assign(t_.substr(start, end - start));
    return !out.empty();
  }

 private:
  // Shifts the digits in from the left, so cp must start at 0: 00e9 gives 0xe9.
  bool Hex4(uint32_t& cp) {
    if (i_ + 4 > t_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      char h = t_[i_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') {
        cp |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        cp |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        cp |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

// Text that needs no escaping is copied in stretches: each escape first flushes the pending
// stretch, then starts a new one after its byte. For a"b, a is flushed at i = 1, the escaped quote
// is added, run becomes 2, and b is appended after the loop.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the stretch that needs no escaping
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A whole valid sequence joins the stretch; a length of 0 falls through, and that single
      // byte is replaced.
      if (size_t n = Utf8Length(s, i)) {
        i += n;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += "\\ufffd";
        }
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

void AppendValue(std::string& out, const Value& v) { std::visit(ValueWriter{out}, v.Get()); }

// Members come out in the order of the text, duplicates included. On failure those already read
// stay in out, so its content counts only when the result is true. Anything but white space after
// the closing brace fails, as does a comma right before it.
bool ParseObject(std::string_view text, std::vector<Member>& out) {
  Reader r(text);
  if (!r.Eat('{')) return false;
  if (r.Eat('}')) return r.AtEnd();
  for (;;) {
    Member m;
    if (!r.String(m.key) || !r.Eat(':')) return false;
    if (r.Peek() == '"') {
      m.isString = true;
      if (!r.String(m.value)) return false;
    } else if (!r.RawValue(m.value)) {
      return false;
    }
    out.push_back(std::move(m));
    if (r.Eat(',')) continue;
    if (r.Eat('}')) return r.AtEnd();
    return false;
  }
}

}  // namespace tw::logging::json
