#pragma once

// JSON request binding and answers on Boost.JSON. Include only where handlers bind bodies
// (Boost.JSON is heavy); link tw_json.
//
//   struct StopRequest {
//     uint64_t blockNumber = 0;
//     static constexpr http::FieldRule kRules[] = {{"blockNumber", "required"}};
//   };
//   StopRequest tag_invoke(boost::json::value_to_tag<StopRequest>, const boost::json::value& v);
//
//   auto body = http::BindJSON<StopRequest>(req);   // 400 / 415 as HTTPErrors
//   if (!body) return body.error();

#include <concepts>
#include <span>
#include <string_view>

#include <boost/json.hpp>

#include "internal/platform/http/http.hpp"

namespace tw::http {

// One validation rule of a bound field, written as a tag ("required", "min=1", "oneof=a b").
struct FieldRule {
  std::string_view field;
  std::string_view tag;
};

// Checks a request body's fields against a type's rules; installed on the server
// (ServerSettings::validator) and reached through the request.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual rt::Error Validate(const boost::json::value& body, std::span<const FieldRule> rules) const = 0;
};

inline const rt::Sentinel ErrValidatorNotRegistered{"validator not registered"};

template <class T>
concept HasFieldRules = requires { T::kRules; };

// The body as JSON: 415 when a Content-Type other than JSON is given, 400 when it does not parse.
rt::Result<boost::json::value> ParseJSON(const Request& req);

// As ParseJSON, but an empty body (or one of white space only) is an empty object.
rt::Result<boost::json::value> ParseJSONOrEmpty(const Request& req);

// Runs the server's validator over the body with the rules (500 when the server has none,
// 400 with the validator's message when a rule fails).
rt::Error Validate(const Request& req, const boost::json::value& body, std::span<const FieldRule> rules);

// Parses, validates (when T has kRules) and converts the body (400 when it does not convert).
template <class T>
rt::Result<T> BindJSON(const Request& req) {
  auto body = ParseJSON(req);
  if (!body) return body.error();
  if constexpr (HasFieldRules<T>) {
    TW_RETURN_IF_ERROR(Validate(req, *body, std::span<const FieldRule>(T::kRules)));
  }
  try {
    return boost::json::value_to<T>(*body);
  } catch (const std::exception& e) {
    return NewHTTPError(400, e.what());
  }
}

// Writes the value as the JSON answer.
void WriteJSON(Response& res, int status, const boost::json::value& value);

}  // namespace tw::http
