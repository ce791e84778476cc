#include "internal/utils/masker/masker.hpp"

#include <array>

#include "internal/utils/random.hpp"

namespace tw::masker {
namespace {

size_t RandomExtra() {
  std::array<uint8_t, 1> b{};
  if (utils::RandomBytes(b)) return 3;  // the length still does not show the secret's
  return b[0] % 4;
}

}  // namespace

std::string Masker::Password(std::string_view secret) const {
  if (secret.empty()) return {};
  return std::string(secret.size() + 3 + RandomExtra(), kMaskChar);
}

std::string Masker::URL(std::string_view url) const {
  if (url.empty()) return {};
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return Password(url);
  std::string_view rest = url.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return Password(url);
  return std::string(url.substr(0, schemeEnd + 3)) + std::string(rest);
}

rt::Result<std::string> Masker::String(std::string_view rule, std::string_view value) const {
  if (rule == "password") return Password(value);
  if (rule == "url") return URL(value);
  return rt::Join(ErrFailedToMaskType, rt::Errorf("unknown rule {}", rule));
}

const Masker& Default() {
  static const Masker masker;
  return masker;
}

}  // namespace tw::masker
