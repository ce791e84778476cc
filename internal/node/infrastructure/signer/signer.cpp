/*
 * Turns an account, an optional chain id and a hash signer into transaction options and
 * personal-message signatures. Provider works out the hash to sign and passes it to the shared
 * HashSigner, which alone reaches the key; the result is then put into the transaction or returned
 * as bytes. UnsafeSigner reuses the same path with a HashSigner that parses a raw key text each
 * time it signs.
 */
#include "internal/node/infrastructure/signer/signer.hpp"

namespace tw::signer {
namespace {

// Returns a view into the caller's text, which must outlive it. Only a lower-case "0x" is dropped;
// "0X" stays and makes the parse fail.
std::string_view DropHexPrefix(std::string_view text) {
  if (text.size() > 1 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  return text;
}

// The fallback key text, wiped when the last signer holding it goes.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  ~SecretText() { eth::SecureZero(text_.data(), text_.size()); }
  // Not copyable, so holders share one object through a shared_ptr and there is a single buffer to
  // wipe.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  rt::Result<eth::PrivateKey> Parse() const { return eth::PrivateKey::FromHex(DropHexPrefix(text_)); }

 private:
  std::string text_;
};

}  // namespace

Provider::Provider(eth::Account account, std::optional<eth::BigInt> chainId, std::shared_ptr<HashSigner> hashSigner)
    : account_(std::move(account)), chainId_(std::move(chainId)), hashSigner_(std::move(hashSigner)) {}

std::shared_ptr<Provider> NewSigner(eth::Account account, std::optional<eth::BigInt> chainId,
                                    std::shared_ptr<HashSigner> hashSigner) {
  return std::make_shared<Provider>(std::move(account), std::move(chainId), std::move(hashSigner));
}

rt::Result<eth::TransactOpts> Provider::Authorization(const rt::Context& ctx) const {
  // Joined errors let a caller match either the general failure or its cause with rt::Is.
  if (!chainId_) return rt::Join(ErrCreateAuthorisation, ErrNoChainID);
  // BigInt can be negative or wider than 256 bits, so the range is checked before the cast below.
  // Zero passes.
  if (*chainId_ < 0 || *chainId_ > eth::BigInt(std::numeric_limits<eth::U256>::max())) {
    return rt::Join(ErrCreateAuthorisation, rt::New("chain id out of range"));
  }
  const eth::U256 chainId = static_cast<eth::U256>(*chainId_);
  eth::TransactOpts opts;
  opts.from = account_.address;
  opts.context = ctx;
  // The options may outlive this provider's owner; keep what signing needs alive with them.
  opts.signer = [account = account_, chainId, hashSigner = hashSigner_](
                    const eth::Address& from, const eth::Transaction& tx) -> rt::Result<eth::Transaction> {
    // The options can be handed around, so the sender is checked at each signing: a different
    // address is refused before the key is used.
    if (from != account.address) return rt::Join(ErrCreateAuthorisation, ErrNotAuthorized);
    // The chain id goes into both the hash and the signature; the two calls must use the same
    // value or the recovered sender would be wrong.
    eth::Hash hash = eth::SigningHash(tx, chainId);
    auto sig = hashSigner->SignHash(account, hash.bytes);
    if (!sig) return sig.error();
    return eth::WithSignature(tx, chainId, *sig);
  };
  return opts;
}

rt::Result<eth::Bytes> Provider::SignMessage(const rt::Context&, std::span<const uint8_t> message) const {
  eth::Hash hash = eth::PersonalMessageHash(message);
  auto sig = hashSigner_->SignHash(account_, hash.bytes);
  if (!sig) return rt::Join(rt::Wrap(account_.address.Hex(), ErrSignMessage), sig.error());
  eth::Bytes out(sig->begin(), sig->end());
  // The hash signer gives V as 0 or 1 in the last of 65 bytes; personal signatures carry 27 or 28.
  out[64] += 27;
  return out;
}

std::shared_ptr<Signer> UnsafeSigner(std::optional<eth::BigInt> chainId, std::string fallbackKey) {
  auto secret = std::make_shared<SecretText>(std::move(fallbackKey));
  eth::Account account;
  // A text that does not parse is no error here: the address stays zero and the parse error comes
  // back from each signing attempt.
  if (auto key = secret->Parse()) account.address = eth::KeyToAddress(*key);
  auto hashSigner = std::make_shared<HashSignerFunc>(
      [secret](const eth::Account&, std::span<const uint8_t, 32> hash) -> rt::Result<eth::Signature> {
        auto key = secret->Parse();
        if (!key) return key.error();
        return eth::SignHash(hash, *key);
      });
  return NewSigner(std::move(account), std::move(chainId), std::move(hashSigner));
}

}  // namespace tw::signer
