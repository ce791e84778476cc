/*
 * Checks JSON text once and then reads it in place, returning slices of the original text instead
 * of a document tree. Validate runs the parser with a handler that ignores all events, so just the
 * verdict remains. The walkers move a Scanner over the accepted text; it finds where values end by
 * quotes and brackets alone and does not check syntax again, which is why Validate has to come
 * first. Returned value slices point into the caller's text and last no longer than it does.
 */
#include "internal/platform/jsonraw/jsonraw.hpp"

#include <charconv>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

namespace tw::jsonraw {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Accepts every event: the parser itself checks the syntax and the depth.
struct NullHandler {
  // The parser requires these four limits from its handler; the largest size_t leaves sizes
  // unbounded, so nesting depth is the limit set here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return true; }
  bool on_uint64(uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks validated text; every loop also stops at the end of the text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  void SkipSpace() {
    while (p_ < t_.size() && IsSpace(t_[p_])) ++p_;
  }
  // The '\0' stands for the end of the text, which lets callers test for it like any other
  // character.
  char Peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  void Advance() {
    if (p_ < t_.size()) ++p_;
  }

  // The text of the value that starts here; moves past it. escaped: a string value has an
  // escape in it.
  std::string_view Value(bool* escaped = nullptr) {
    size_t start = p_;
    char c = Peek();
    if (c == '"') {
      bool e = SkipString();
      if (escaped) *escaped = e;
    } else if (c == '{' || c == '[') {
      // One counter serves both bracket kinds, because validated text has them properly paired.
      // Strings are skipped whole so that brackets inside them do not count: in {"a":"}"} the
      // depth goes to 1 and falls to 0 at the last brace.
      size_t depth = 0;
      while (p_ < t_.size()) {
        char d = t_[p_];
        if (d == '"') {
          SkipString();
          continue;
        }
        // Moving on before the test keeps the closing bracket inside the returned slice.
        ++p_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          break;
        }
      }
    } else {
      while (p_ < t_.size() && !IsSpace(t_[p_]) && t_[p_] != ',' && t_[p_] != ']' && t_[p_] != '}') ++p_;
    }
    return t_.substr(start, p_ - start);
  }

 private:
  // Past the string literal that starts here; whether it has an escape.
  bool SkipString() {
    bool escaped = false;
    ++p_;
    while (p_ < t_.size()) {
      // Most strings (hex data, hashes) have no escape: the closing quote is looked for with
      // memchr, and only the part before it is looked through for a backslash.
      const char* base = t_.data() + p_;
      const size_t rest = t_.size() - p_;
      const void* quote = std::memchr(base, '"', rest);
      const size_t upTo = quote ? static_cast<size_t>(static_cast<const char*>(quote) - base) : rest;
      const void* backslash = std::memchr(base, '\\', upTo);
      if (!backslash) {
        // With a quote found, the position ends up just behind it; without one, at the end of the
        // text.
        p_ += quote ? upTo + 1 : upTo;
        return escaped;
      }
      // An escape before the quote: past it, and on from there.
      escaped = true;
      // Skips the backslash and the character after it, so an escaped quote does not end the
      // string and "\\" is taken as a pair. In "a\"b" the search starts at index 1, finds the
      // backslash at 2 and goes on from 4; the next quote, at 5, is the closing one.
      p_ += static_cast<size_t>(static_cast<const char*>(backslash) - base) + 2;
    }
    // The step of two can pass the end when a backslash is the last character; a position beyond
    // the end would make a later substr throw.
    if (p_ > t_.size()) p_ = t_.size();
    return escaped;
  }

  std::string_view t_;
  size_t p_ = 0;
};

// Gives a value only if the whole literal is an integer that fits Int. 9223372036854775808 is none
// as int64_t but reads as uint64_t, and "-1" is none as uint64_t because from_chars takes no minus
// sign for unsigned types.
template <typename Int>
std::optional<Int> IntegerValue(std::string_view v) {
  if (v.empty() || v.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  Int out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

rt::Error Validate(std::string_view text, int maxDepth) {
  boost::json::parse_options opts;
  opts.max_depth = static_cast<std::size_t>(maxDepth);
  boost::json::basic_parser<NullHandler> parser(opts);
  error_code ec;
  // The false says that no more input follows, so a text that breaks off is an error instead of a
  // pause.
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value without an error of its own, so leftover text such
  // as the 2 in "1 2" has to be turned into one here.
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return rt::New(ec.message());
  return {};
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Decides by the first character alone, which is enough for validated text; whatever matches no
// case, empty text included, is called a number.
std::string_view KindOf(std::string_view value) {
  value = Trim(value);
  switch (value.empty() ? '\0' : value.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

bool ForEachMember(std::string_view object, const std::function<void(std::string_view key, std::string_view value)>& fn) {
  Scanner s(Trim(object));
  if (s.Peek() != '{') return false;
  s.Advance();
  std::string decoded;  // a key with escapes
  for (;;) {
    s.SkipSpace();
    // A closing brace or the end of the text ends the loop here, which also covers an empty
    // object.
    if (s.Peek() != '"') break;
    bool escaped = false;
    std::string_view key = s.Value(&escaped);
    if (escaped) {
      // The decoded key lives in a buffer that the next escaped key overwrites, so fn must copy a
      // key it wants to keep.
      decoded = StringValue(key);
      key = decoded;
    } else {
      // Drops the quotes without copying: a four-character literal such as "ab" gives two
      // characters from index 1, and "" gives an empty key.
      key = key.substr(1, key.size() >= 2 ? key.size() - 2 : 0);
    }
    s.SkipSpace();
    s.Advance();  // ':'
    s.SkipSpace();
    // The value is cut before fn runs, so the scanner already stands behind it.
    fn(key, s.Value());
    s.SkipSpace();
    if (s.Peek() == ',') s.Advance();
  }
  return true;
}

bool ForEachElement(std::string_view array, const std::function<void(std::string_view value)>& fn) {
  Scanner s(Trim(array));
  if (s.Peek() != '[') return false;
  s.Advance();
  for (;;) {
    s.SkipSpace();
    char c = s.Peek();
    // Stopping at '\0' as well ends the loop on text that lacks its closing bracket.
    if (c == ']' || c == '\0') break;
    fn(s.Value());
    s.SkipSpace();
    if (s.Peek() == ',') s.Advance();
  }
  return true;
}

// Walks all members even after a match, so {"a":1,"a":2} gives 2 for "a". No JSON value is empty
// text, so an empty result cannot be confused with a present member.
std::string_view Member(std::string_view object, std::string_view key) {
  std::string_view found;
  ForEachMember(object, [&](std::string_view k, std::string_view v) {
    if (k == key) found = v;
  });
  return found;
}

std::string StringValue(std::string_view literal) {
  literal = Trim(literal);
  if (literal.size() < 2) return {};
  // Without a backslash the content is already the text between the quotes, so the parser is
  // needed for escapes only.
  if (literal.find('\\') == std::string_view::npos) return std::string(literal.substr(1, literal.size() - 2));
  boost::json::error_code ec;
  // Passing ec makes a parse failure come back as an empty string rather than an exception.
  boost::json::value v = boost::json::parse(boost::json::string_view(literal.data(), literal.size()), ec);
  if (ec || !v.is_string()) return {};
  return std::string(v.as_string());
}

// White space is trimmed first because from_chars does not skip it.
std::optional<int64_t> Int64Value(std::string_view literal) { return IntegerValue<int64_t>(Trim(literal)); }
std::optional<uint64_t> Uint64Value(std::string_view literal) { return IntegerValue<uint64_t>(Trim(literal)); }

}  // namespace tw::jsonraw
