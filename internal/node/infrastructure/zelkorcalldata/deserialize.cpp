/*
 * Turns text and decoded values into the plain C++ types that typed fields need. The number and
 * bool parsers take the whole string or fail, quoting the input in the error. StoreAddress picks a
 * conversion by the kind the Value holds and hands text to ParseHexAddress; its failures go
 * through Conversion, which attaches ErrTypeConversion.
 */
#include "internal/node/infrastructure/zelkorcalldata/deserialize.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace tw::zelkorcalldata::detail {
namespace {

rt::Error Syntax(std::string_view s) { return rt::Errorf("parsing {}: invalid syntax", utils::Quote(s)); }
rt::Error Range(std::string_view s) { return rt::Errorf("parsing {}: value out of range", utils::Quote(s)); }

template <class N>
rt::Result<N> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // A minus sign on an unsigned type is a syntax error, not a range error: ParseUint fails on -1
  // with invalid syntax.
  if (digits.empty() || digits[0] == '+' || (std::is_unsigned_v<N> && digits[0] == '-')) return Syntax(s);
  N out{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) return Range(s);
  // from_chars stops at the first character it cannot use, so 12x would pass as 12 without the
  // check on end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return Syntax(s);
  return out;
}

}  // namespace

rt::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Syntax(s);
}

rt::Result<int64_t> ParseInt(std::string_view s) { return ParseDecimal<int64_t>(s); }
rt::Result<uint64_t> ParseUint(std::string_view s) { return ParseDecimal<uint64_t>(s); }

rt::Result<double> ParseFloat(std::string_view s) {
  std::string text(s);
  // strtod skips leading white space, so it has to be refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return Syntax(s);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // fail a good number.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Syntax(s);
  if (errno == ERANGE) return Range(s);
  return d;
}

rt::Result<eth::Address> ParseHexAddress(std::string_view s) {
  std::string_view hex = s;
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  // Checked after the prefix is dropped, so 0x is optional and 40 digits must remain.
  if (hex.size() != 40) return Conversion(fmt::format("string -> address (invalid hex: {})", s));
  auto a = eth::Address::Parse(hex);
  if (!a) return Conversion(fmt::format("string -> address (invalid hex: {})", s));
  return *a;
}

rt::Error Conversion(std::string_view what) { return rt::Wrap(what, ErrTypeConversion); }

std::string FloatText(double d) { return fmt::format("{:f}", d).erase(fmt::format("{:f}", d).find_last_not_of('0') + 1); }

// On failure field keeps its old value: every branch checks its input before it writes.
rt::Error StoreAddress(const Value& v, eth::Address& field) {
  if (const auto* a = v.Get<eth::Address>()) {
    field = *a;
    return {};
  }
  if (const auto* b = v.Get<Bytes>()) {
    if (b->size() != 20) return Conversion(fmt::format("[]byte -> address (length {}, expected {})", b->size(), 20));
    std::copy(b->begin(), b->end(), field.bytes.begin());
    return {};
  }
  if (const auto* s = v.Get<std::string>()) {
    auto a = ParseHexAddress(*s);
    if (!a) return a.error();
    field = *a;
    return {};
  }
  if (const auto* list = v.Get<Array>()) {
    if (list->size() != 20) return Conversion(fmt::format("slice -> address (length {}, expected {})", list->size(), 20));
    // Filled apart from field, since a later element may still fail.
    eth::Address out;
    for (size_t i = 0; i < 20; ++i) {
      const auto* d = (*list)[i].Get<double>();
      if (!d) return Conversion(fmt::format("type {} -> byte at index {}", (*list)[i].TypeName(), i));
      out.bytes[i] = static_cast<uint8_t>(static_cast<int64_t>(*d) & 0xFF);
    }
    field = out;
    return {};
  }
  return Conversion(fmt::format("type {} -> address", v.TypeName()));
}

}  // namespace tw::zelkorcalldata::detail
