#pragma once

// The request validator of the RPC and admin servers: checks a bound body's fields against
// the tag rules its type declares ("required", "min=N", "max=N", "eq=text", "oneof=a b c").

#include "internal/platform/http/json.hpp"

namespace tw::server {

class CustomValidator final : public http::Validator {
 public:
  // Fails with "Key: '<field>' Error:Field validation for '<field>' failed on the '<tag>' tag"
  // for the first rule that does not hold.
  rt::Error Validate(const boost::json::value& body, std::span<const http::FieldRule> rules) const override;
};

}  // namespace tw::server
