#include "internal/utils/masker/masker.hpp"

#include <array>

#include "internal/platform/httpclient/httpclient.hpp"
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
  if (url.find("://") == std::string_view::npos) return Password(url);
  auto ep = httpclient::ParseEndpoint(url);
  if (!ep) return std::string(httpclient::kUnparseableURL);
  return ep->scheme + "://" + ep->host + (ep->port.empty() ? "" : ":" + ep->port);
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
