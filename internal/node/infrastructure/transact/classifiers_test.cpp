/*
 * Checks the error predicates, the hash extraction and the revert error against sample texts and
 * codes. Errors with a code are mostly wrapped the way the send path wraps them, so the tests also
 * show that the code is still found beneath the added context.
 */
#include "internal/node/infrastructure/transact/classifiers.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/fake_chain_test.hpp"
#include "internal/shared/helpers/rpc/rpc.hpp"

namespace tw::transact {
namespace {

// A node's refusal as the send path reports it.
rt::Error SendRpc(int code, std::string msg) {
  return rt::Wrap("send transaction", testing::Rpc(code, std::move(msg)));
}

// Runs each predicate on errors it must accept and on near misses it must refuse. The case name is
// printed on failure, since all cases share one assertion.
TEST(ClassifiersTest, Table) {
  using Pred = bool (*)(const rt::Error&);
  struct Case {
    std::string name;
    // A plain function pointer is enough, as the predicates share one signature and keep no state.
    Pred pred;
    rt::Error err;
    bool want;
  };
  // Pairs of rows differ in one point. The same decode text is refused without a code but accepted
  // once "-32602" stands in the message, and code 3 is a revert until the text says "request
  // rejected". The upper-case rows show that letter case is ignored.
  std::vector<Case> cases = {
      {"nonce too low", IsNonceTooLowError, rt::New("Nonce too low: next nonce 5"), true},
      {"nonce too low: success", IsNonceTooLowError, {}, false},
      {"inconsistent -32603 with nonce", IsNonceInconsistentError, SendRpc(-32603, "bad nonce"), true},
      {"inconsistent -32603 without nonce", IsNonceInconsistentError, SendRpc(-32603, "internal error"), false},
      {"inconsistent by text", IsNonceInconsistentError, rt::New("Transaction nonce is not consistent"), true},
      {"replacement underpriced", IsMempoolReplacementError, rt::New("REPLACEMENT TRANSACTION UNDERPRICED"), true},
      {"replacement insufficient", IsMempoolReplacementError,
       rt::New("insufficient gas price to replace existing transaction"), true},
      {"decode with code", IsDecodeFailedError, SendRpc(-32602, "failed to decode signed transaction"), true},
      {"decode, words apart, with code", IsDecodeFailedError, SendRpc(-32602, "could not decode the signed transaction"), true},
      {"decode without code", IsDecodeFailedError, rt::New("failed to decode signed transaction"), false},
      {"decode with code in text", IsDecodeFailedError, rt::New("-32602: failed to decode signed transaction"), true},
      {"already imported", IsAlreadyImportedError, rt::New("transaction already imported"), true},
      {"already known", IsAlreadyKnownError, SendRpc(-32000, "already known"), true},
      {"already imported is known", IsAlreadyKnownError, rt::New("Transaction Already Imported"), true},
      {"underpriced is not known", IsAlreadyKnownError, rt::New("replacement transaction underpriced"), false},
      {"execution revert", IsExecutionRevert, SendRpc(3, "execution reverted"), true},
      {"revert data error", IsExecutionRevert, NewRevertDataError("execution reverted", "0x08c379a0"), true},
      {"code 3 but transport", IsExecutionRevert, SendRpc(3, "request rejected by proxy"), false},
      {"plain error is no revert", IsExecutionRevert, rt::New("execution reverted"), false},
      {"transient marker", IsTransientRPCError, rt::Wrap("get block", rpc::ErrTransient), true},
      {"transient text", IsTransientRPCError, rt::New("dial tcp: connection refused"), true},
      {"transient 504", IsTransientRPCError, rt::New("504 Gateway Timeout"), true},
      {"not transient", IsTransientRPCError, rt::New("nonce too low"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pred(c.err), c.want) << c.name;
}

// The hash sits in the middle of a longer message, as a node would report it.
TEST(ClassifiersTest, ExistingTxHash) {
  // 62 digits plus "Bc" make exactly 64. The capital letter shows that mixed case is accepted,
  // while Hex below gives it back in lower case.
  std::string hash = "0x" + std::string(62, 'a') + "Bc";
  auto [h, found] = ExtractExistingTxHash(rt::New("replacement transaction underpriced: existing [" + hash + "] holds it"));
  ASSERT_TRUE(found);
  EXPECT_EQ(h.Hex(), "0x" + std::string(62, 'a') + "bc");
  // Four digits are too few even inside brackets, and a success value has no message to search.
  EXPECT_FALSE(ExtractExistingTxHash(rt::New("[0x1234]")).second);
  EXPECT_FALSE(ExtractExistingTxHash({}).second);
}

// A joined error must answer to both parts: the sentinel by identity, and the revert error by its
// code and data.
TEST(ClassifiersTest, RevertDataCarriesCodeAndData) {
  rt::Error cause = rt::Join(ErrTransactionReverted, NewRevertDataError("execution reverted", "0xdeadbeef"));
  EXPECT_TRUE(rt::Is(cause, ErrTransactionReverted));
  // An assertion that stops the test, because the next line dereferences the ErrorCoder and would
  // crash if there were none.
  ASSERT_EQ(ErrorCodeOf(cause), 3);
  EXPECT_EQ(rt::As<ErrorCoder>(cause)->ErrorData(), "0xdeadbeef");
}

}  // namespace
}  // namespace tw::transact
