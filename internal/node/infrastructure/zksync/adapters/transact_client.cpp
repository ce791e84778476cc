/*
 * Passes the transaction manager's requests to the chain client and turns the answers into the
 * manager's own types. Requests change shape on the way out: a transaction is encoded to bytes,
 * and a JSON parameter array is split into separate arguments. Failures leave through WithRpcCode,
 * either directly or by way of Coded, so that the manager can read the chain's code and data from
 * them. The one exception is a malformed parameter list, which CallContext rejects itself before
 * anything is sent.
 */
#include "internal/node/infrastructure/zksync/adapters/transact_client.hpp"

#include <boost/json.hpp>

namespace tw::zksync {
namespace {

// A JSON-RPC error answer, with the code and data the manager's classifiers read.
class RpcCodedError final : public transact::ErrorCoder {
 public:
  // The original error is kept whole, and Message and Unwrap both draw on it, so the added code
  // and data change neither the text nor what a search down the error chain finds.
  RpcCodedError(rt::Error original, int code, std::string data)
      : original_(std::move(original)), code_(code), data_(std::move(data)) {}
  std::string Message() const override { return original_.Message(); }
  std::vector<rt::Error> Unwrap() const override { return {original_}; }
  int ErrorCode() const override { return code_; }
  std::string ErrorData() const override { return data_; }

 private:
  rt::Error original_;
  int code_;
  std::string data_;
};

// A JSON string loses its quotes and escapes, so "0x08" in quotes comes back as the bare text
// 0x08. An object, a number or text that does not parse comes back unchanged, and absent data
// becomes an empty string.
std::string DataText(const std::optional<std::string>& raw) {
  if (!raw) return {};
  boost::system::error_code ec;
  auto value = boost::json::parse(*raw, ec);
  if (!ec && value.is_string()) return std::string(value.as_string());
  return *raw;
}

template <class T>
rt::Result<T> Coded(rt::Result<T> r) {
  if (r) return r;
  return WithRpcCode(r.error());
}

}  // namespace

rt::Error WithRpcCode(rt::Error err) {
  const auto* rpc = ethrpc::AsJsonRpcError(err);
  // An error that already offers a code is left alone, so passing one through twice does not wrap
  // it twice.
  if (!rpc || rt::As<transact::ErrorCoder>(err)) return err;
  // The code and data are copied out before err is moved, because rpc points into the error that
  // err holds.
  const int code = static_cast<int>(rpc->Code());
  std::string data = DataText(rpc->Data());
  return rt::MakeError<RpcCodedError>(std::move(err), code, std::move(data));
}

eth::Transaction ToTransaction(const ethrpc::Transaction& tx) {
  eth::Transaction out;
  // A type above 3 is presented as type 2, so the cast only sees values from 0 to 3.
  out.type = static_cast<eth::TxType>(tx.type <= 3 ? tx.type : 2);
  out.chainId = tx.chainId.value_or(0);
  out.nonce = tx.nonce;
  out.gasPrice = tx.gasPrice.value_or(0);
  // The presence of a fee cap decides the case, not the type: a record with only gasPrice 7 gets 7
  // for both caps, while one with a fee cap and no tip gets a tip of 0.
  if (tx.gasFeeCap) {
    out.gasFeeCap = *tx.gasFeeCap;
    out.gasTipCap = tx.gasTipCap.value_or(0);
  } else {
    out.gasFeeCap = out.gasPrice;
    out.gasTipCap = out.gasPrice;
  }
  out.gas = tx.gas;
  out.to = tx.to;
  out.value = tx.value;
  out.data = tx.input;
  for (const auto& t : tx.accessList) out.accessList.push_back({t.address, t.storageKeys});
  out.v = tx.v;
  out.r = tx.r;
  out.s = tx.s;
  return out;
}

rt::Result<uint64_t> TransactClient::NonceAt(const rt::Context& ctx, const eth::Address& account) {
  return Coded(client_->NonceAt(ctx, account, std::nullopt));
}

rt::Result<uint64_t> TransactClient::PendingNonceAt(const rt::Context& ctx, const eth::Address& account) {
  return Coded(client_->PendingNonceAt(ctx, account));
}

rt::Result<eth::BigInt> TransactClient::BalanceAt(const rt::Context& ctx, const eth::Address& account,
                                                  std::optional<uint64_t> block) {
  return Coded(client_->BalanceAt(ctx, account, ethrpc::BlockAt(block)));
}

rt::Result<std::string> TransactClient::CallContext(const rt::Context& ctx, std::string_view method, std::string params) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(params, ec);
  if (ec || !parsed.is_array()) {
    return rt::Errorf("call {}: parameters are not a JSON array", method);
  }
  std::vector<std::string> args;
  args.reserve(parsed.as_array().size());
  // The client takes each argument as its own JSON text, so the array ["0xab", false] becomes two
  // entries, "0xab" with its quotes and false.
  for (const auto& v : parsed.as_array()) args.push_back(boost::json::serialize(v));
  return Coded(client_->CallContext(ctx, method, args));
}

rt::Error TransactClient::SendTransaction(const rt::Context& ctx, const eth::Transaction& tx) {
  // The result is an error even on success, so an empty one also goes through WithRpcCode and
  // comes back as it is when it holds no JSON-RPC answer.
  return WithRpcCode(client_->SendTransaction(ctx, eth::EncodeTransaction(tx)));
}

rt::Result<eth::BigInt> TransactClient::SuggestGasPrice(const rt::Context& ctx) { return Coded(client_->SuggestGasPrice(ctx)); }

rt::Result<transact::TxLookup> TransactClient::TransactionByHash(const rt::Context& ctx, const eth::Hash& hash) {
  auto found = client_->TransactionByHash(ctx, hash);
  if (!found) return WithRpcCode(found.error());
  return transact::TxLookup{.tx = ToTransaction(found->tx), .isPending = found->pending};
}

rt::Result<transact::Receipt> TransactClient::TransactionReceipt(const rt::Context& ctx, const eth::Hash& hash) {
  auto receipt = client_->TransactionReceipt(ctx, hash);
  if (!receipt) return WithRpcCode(receipt.error());
  transact::Receipt out{.status = receipt->status, .blockNumber = receipt->blockNumber, .gasUsed = receipt->gasUsed, .logs = {}};
  out.logs.reserve(receipt->logs.size());
  for (const auto& log : receipt->logs) out.logs.push_back({log.address, log.topics, log.data});
  return out;
}

}  // namespace tw::zksync
