#include "internal/node/api/app/http/handlers/rpc/httpprotocol/validate.hpp"

#include "internal/node/infrastructure/server/validator.hpp"

namespace tw::httpprotocol {

rt::Error ValidateRequest(const http::Validator* validator, const rpc::Request& req) {
  static constexpr http::FieldRule kRules[] = {{"jsonrpc", "required"}, {"jsonrpc", "eq=2.0"}, {"method", "required"}};
  static const server::CustomValidator fallback;
  boost::json::object o;
  o["jsonrpc"] = req.JSONRPC;
  o["method"] = req.Method;
  return (validator ? *validator : fallback).Validate(o, kRules);
}

}  // namespace tw::httpprotocol
