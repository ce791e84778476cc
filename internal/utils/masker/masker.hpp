#pragma once

// Masking of secrets before a value reaches a log line. One process-wide masker, safe for use
// from any task, with the mask character "*" and two rules:
//   "password": a text of n characters becomes n + 3 + r stars, r random in [0, 3], so the
//               length of the secret does not show; the empty text stays empty;
//   "url":      an endpoint URL keeps only scheme://host[:port]; userinfo, path, query and
//               fragment are dropped. A text without "://" is masked as a password; one that
//               does not parse strictly (httpclient::ParseEndpoint) becomes "<unparseable url>".

#include <string>
#include <string_view>

#include "internal/platform/rt/error.hpp"

namespace tw::masker {

inline const rt::Sentinel ErrFailedToMaskType{"failed to mask type"};

inline constexpr char kMaskChar = '*';

class Masker {
 public:
  std::string Password(std::string_view secret) const;
  std::string URL(std::string_view url) const;
  // Applies a rule by name; an unknown rule fails with ErrFailedToMaskType.
  rt::Result<std::string> String(std::string_view rule, std::string_view value) const;
};

// The process-wide masker.
const Masker& Default();

}  // namespace tw::masker
