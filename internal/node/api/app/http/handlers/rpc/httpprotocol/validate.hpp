#pragma once

// The validation of a decoded request by the server's struct validator: "jsonrpc" required and
// equal to "2.0", "method" required.

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

namespace tw::http {
class Validator;
}

namespace tw::httpprotocol {

// With no validator the node's own (server::CustomValidator) applies.
rt::Error ValidateRequest(const http::Validator* validator, const rpc::Request& req);

}  // namespace tw::httpprotocol
