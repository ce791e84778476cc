/*
 * Checks that ValidateRequest gives the same verdict and error text whether it takes its shortcut
 * for well-formed requests or hands an object to the validator. Requests are built field by field,
 * without decoding, and a validator that refuses everything shows when the shortcut must not be
 * taken.
 */
#include "internal/node/api/app/http/handlers/rpc/httpprotocol/validate.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/server/validator.hpp"

namespace tw::httpprotocol {
namespace {

rpc::Request Req(std::string jsonrpc, std::string method) {
  rpc::Request r;
  r.JSONRPC = std::move(jsonrpc);
  r.Method = std::move(method);
  // Raw JSON text, here the number 1; validation does not look at it.
  r.ID = "1";
  return r;
}

// Refuses every body, and counts what it was asked.
class RefuseAll final : public http::Validator {
 public:
  rt::Error Validate(const boost::json::value& body, std::span<const http::FieldRule>) const override {
    ++asked;
    seen = boost::json::serialize(body);
    return rt::New("refused by policy");
  }
  // Mutable because Validate is const and still has to record what it was given.
  mutable int asked = 0;
  mutable std::string seen;
};

// The answer for a request without building its object must be the one the node's validator
// gives the object, error text and all, with or without the server's validator set.
TEST(ValidateRequest, AnswersAsTheNodesValidatorDoes) {
  struct Case {
    std::string jsonrpc;
    std::string method;
    std::string want;  // empty: valid
  };
  // The last row breaks two rules, jsonrpc and method; the first one in rule order is reported
  // alone.
  const std::vector<Case> cases = {
      {"2.0", "eth_blockNumber", ""},
      {"2.0", "x", ""},
      {"2.0", "", "Key: 'method' Error:Field validation for 'method' failed on the 'required' tag"},
      {"", "eth_blockNumber", "Key: 'jsonrpc' Error:Field validation for 'jsonrpc' failed on the 'required' tag"},
      {"2.1", "eth_blockNumber", "Key: 'jsonrpc' Error:Field validation for 'jsonrpc' failed on the 'eq' tag"},
      {"2.00", "eth_blockNumber", "Key: 'jsonrpc' Error:Field validation for 'jsonrpc' failed on the 'eq' tag"},
      {"1.0", "", "Key: 'jsonrpc' Error:Field validation for 'jsonrpc' failed on the 'eq' tag"},
  };
  const server::CustomValidator node;
  for (const auto& c : cases) {
    // A null validator makes ValidateRequest fall back to its own CustomValidator, so both rounds
    // must agree.
    for (const http::Validator* v : {static_cast<const http::Validator*>(nullptr), static_cast<const http::Validator*>(&node)}) {
      SCOPED_TRACE("jsonrpc '" + c.jsonrpc + "' method '" + c.method + "'" + (v ? " (server's)" : " (none set)"));
      rt::Error err = ValidateRequest(v, Req(c.jsonrpc, c.method));
      EXPECT_EQ(err ? err.Message() : std::string(), c.want);
    }
  }
}

// The shortcut depends on the validator's type, not just on the request; without that check this
// policy would be skipped for a valid call.
TEST(ValidateRequest, AnotherValidatorIsAskedEvenForAWellFormedRequest) {
  RefuseAll policy;
  rt::Error err = ValidateRequest(&policy, Req("2.0", "eth_blockNumber"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refused by policy");
  EXPECT_EQ(policy.asked, 1);
  // The object holds the two validated fields and leaves out the id.
  EXPECT_EQ(policy.seen, R"({"jsonrpc":"2.0","method":"eth_blockNumber"})");
}

}  // namespace
}  // namespace tw::httpprotocol
