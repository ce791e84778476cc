// Sends a dynamic-fee transaction signed by our signer to a real chain (anvil) and waits for
// its receipt.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "internal/node/infrastructure/signer/signer.hpp"
#include "internal/platform/eth/keystore.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/peers/anvil/anvil.hpp"

namespace tw::signer {
namespace {

namespace json = boost::json;

// Builds the positional parameter list of a JSON-RPC call. Each item becomes a JSON string, so
// numbers must be given as "0x" hex text.
json::array Params(std::initializer_list<std::string> items) {
  json::array out;
  for (const auto& i : items) out.emplace_back(i);
  return out;
}

// Expects a JSON string holding valid hex; the parse result is dereferenced without a check, so
// call it only on quantities the node has returned.
eth::U256 Quantity(const json::value& v) { return *eth::ParseU256Hex(std::string_view(v.as_string())); }

// Covers the whole path from key store to mined block: a new account is funded, a transfer is
// signed through Authorization, sent raw, and judged by its receipt and the recipient's balance.
TEST(SignerAnvilTest, DynamicFeeTransactionIsMined) {
  // Without the anvil program the test is skipped, not failed.
  if (!testing::Anvil::Available()) GTEST_SKIP() << "anvil test peer not installed";
  testing::AnvilSettings settings;
  settings.chainId = 31337;
  auto anvil = testing::Anvil::Start(settings);
  ASSERT_TRUE(anvil) << anvil.error().Message();
  testing::JsonRpcClient rpc((*anvil)->Url());

  auto chainId = rpc.Call("eth_chainId");
  ASSERT_TRUE(chainId) << chainId.error().Message();
  ASSERT_EQ(Quantity(*chainId), 31337);

  // A fresh key in a real key store, unlocked, as the wallet hands it out.
  auto dir = std::filesystem::temp_directory_path() / ("tw-anvil-ks-" + eth::NewUUIDv4());
  auto ks = eth::KeyStore::Open(dir.string(), eth::kLightScrypt);
  ASSERT_TRUE(ks);
  auto key = eth::GenerateKey();
  ASSERT_TRUE(key);
  auto account = (*ks)->ImportECDSA(*key, "pw");
  ASSERT_TRUE(account);
  // Unlock returns an error value, so false means it succeeded.
  ASSERT_FALSE((*ks)->Unlock(*account, "pw"));
  std::shared_ptr<eth::KeyStore> store = *ks;
  // The lambda holds its own shared pointer, which keeps the store alive as long as the signer.
  HashSignerFunc::Fn sign = [store](const eth::Account& a, std::span<const uint8_t, 32> h) { return store->SignHash(a, h); };
  auto s = NewSigner(*account, eth::BigInt(31337), std::make_shared<HashSignerFunc>(sign));
  // Signing happens after the directory is gone, so it has to work from the unlocked key in the
  // store and not from the key file.
  std::filesystem::remove_all(dir);

  // The hex amount is 10^18 wei, one ether, which the balance check below confirms. A new account
  // has nothing to pay gas with.
  ASSERT_TRUE(rpc.Call("anvil_setBalance", Params({s->Address().Hex(), "0xde0b6b3a7640000"})));
  auto balance = rpc.Call("eth_getBalance", Params({s->Address().Hex(), "latest"}));
  ASSERT_TRUE(balance);
  EXPECT_EQ(Quantity(*balance), eth::U256(1'000'000'000'000'000'000ull));

  auto opts = s->Authorization(rt::Context::Background());
  ASSERT_TRUE(opts) << opts.error().Message();
  auto nonce = rpc.Call("eth_getTransactionCount", Params({s->Address().Hex(), "pending"}));
  auto gasPrice = rpc.Call("eth_gasPrice");
  ASSERT_TRUE(nonce && gasPrice);

  eth::Transaction tx;
  tx.type = eth::TxType::kDynamicFee;
  tx.nonce = static_cast<uint64_t>(Quantity(*nonce));
  tx.gasTipCap = 1'000'000'000;
  // Twice the current gas price plus the tip leaves room for the base fee to rise before mining:
  // at a price of 2 gwei and a tip of 1 gwei the cap is 5 gwei.
  tx.gasFeeCap = Quantity(*gasPrice) * 2 + tx.gasTipCap;
  // Exactly what a plain transfer without call data costs.
  tx.gas = 21000;
  eth::Address to;
  to.bytes.fill(0x42);
  tx.to = to;
  tx.value = 12345;
  // The transaction has no chain id set; the signer supplies 31337 from its provider.
  auto signedTx = opts->signer(opts->from, tx);
  ASSERT_TRUE(signedTx) << signedTx.error().Message();

  auto hash = rpc.Call("eth_sendRawTransaction", Params({eth::HexEncode0x(eth::EncodeTransaction(*signedTx))}));
  ASSERT_TRUE(hash) << hash.error().Message();
  // The node hashes the bytes it received, so equal hashes show that both sides agree on the
  // encoding.
  EXPECT_EQ(std::string_view(hash->as_string()), eth::TransactionHash(*signedTx).Hex());

  // anvil mines on arrival; poll the receipt until it is there.
  json::value receipt;
  // A null result means not mined yet. The loop gives up after 500 tries 10 ms apart, about five
  // seconds plus the time of the calls.
  for (int i = 0; i < 500 && (receipt.is_null()); ++i) {
    auto r = rpc.Call("eth_getTransactionReceipt", Params({std::string(hash->as_string())}));
    ASSERT_TRUE(r) << r.error().Message();
    receipt = *r;
    if (receipt.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(receipt.is_object()) << "no receipt";
  // Status 0x1 is a successful execution, and type 0x2 shows that the chain took it as a
  // dynamic-fee transaction.
  EXPECT_EQ(std::string_view(receipt.at("status").as_string()), "0x1");
  EXPECT_EQ(std::string_view(receipt.at("type").as_string()), "0x2");
  auto toBalance = rpc.Call("eth_getBalance", Params({to.Hex(), "latest"}));
  ASSERT_TRUE(toBalance);
  // The exact match also relies on the recipient having started with no balance.
  EXPECT_EQ(Quantity(*toBalance), 12345);
  (*anvil)->Stop();
}

}  // namespace
}  // namespace tw::signer
