#include "internal/node/api/app/http/handlers/rpc/httpprotocol/validate.hpp"

#include "internal/node/infrastructure/server/validator.hpp"

namespace tw::httpprotocol {

rt::Error ValidateRequest(const http::Validator* validator, const rpc::Request& req) {
  static constexpr http::FieldRule kRules[] = {{"jsonrpc", "required"}, {"jsonrpc", "eq=2.0"}, {"method", "required"}};
  static const server::CustomValidator fallback;
  const http::Validator& v = validator ? *validator : fallback;
  // The node's own validator passes these rules for a "2.0" request with a method: that case,
  // nearly every request, is answered without building the object it would look at. Any
  // other validator, and every request that fails, goes the whole way (the error texts are its).
  if (req.JSONRPC == "2.0" && !req.Method.empty() && dynamic_cast<const server::CustomValidator*>(&v)) return {};
  boost::json::object o;
  o["jsonrpc"] = req.JSONRPC;
  o["method"] = req.Method;
  return v.Validate(o, kRules);
}

}  // namespace tw::httpprotocol
