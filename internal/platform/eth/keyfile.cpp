/*
 * Reads and writes password-protected Ethereum key files in the version 3 JSON format.
 * ParseKeyFile validates the text and copies it into a KeyFile; DecryptKeyFile stretches the
 * passphrase with scrypt or PBKDF2, checks the MAC, and only then decrypts and verifies the key.
 * EncryptKey takes the reverse path and always uses scrypt. Both directions split the derived 32
 * bytes alike: the first half is the AES key, the second half goes into the MAC. Cost parameters
 * are bounded before a derivation runs, because they may come from the file.
 */
#include "internal/platform/eth/keyfile.hpp"

#include <algorithm>
#include <bit>
#include <random>

#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/platform/eth/keccak.hpp"

namespace tw::eth {
namespace json = boost::json;
namespace {

constexpr size_t kDerivedKeyLen = 32;

// Holds derived or decrypted secrets; zeroed on every way out.
template <size_t N>
struct SecretBuf {
  std::array<uint8_t, N> b{};
  ~SecretBuf() { SecureZero(b.data(), N); }
};

// Joining keeps ErrInvalidKeyFile recognisable to rt::Is while the text says what was wrong.
rt::Error Invalid(std::string_view what) { return rt::Join(ErrInvalidKeyFile, rt::New(std::string(what))); }

// The returned pointer, like the views and pointers from the helpers below, refers into the JSON
// object and lasts only as long as it does.
const json::value* Field(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->value();
}

rt::Result<std::string_view> StringField(const json::object& o, std::string_view name) {
  const json::value* v = Field(o, name);
  if (!v || !v->is_string()) return Invalid(fmt::format("field {} missing or not a string", name));
  return std::string_view(v->get_string());
}

rt::Result<const json::object*> ObjectField(const json::object& o, std::string_view name) {
  const json::value* v = Field(o, name);
  if (!v || !v->is_object()) return Invalid(fmt::format("field {} missing or not an object", name));
  return &v->get_object();
}

rt::Result<uint64_t> UintField(const json::object& o, std::string_view name) {
  const json::value* v = Field(o, name);
  // Boost.JSON parses an ordinary number such as 262144 as int64 and uses uint64 only for values
  // too large for that, so both kinds must be accepted.
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  if (v && v->is_double()) {
    double d = v->get_double();
    // Accepts integers written as 262144.0 or 2.62144e5. The limit lies below 2^53, where doubles
    // still hold every integer exactly, and testing the range first keeps the cast to uint64_t
    // defined. A fraction such as 1.5 fails the round trip.
    if (d >= 0 && d <= 9.0e15 && d == static_cast<double>(static_cast<uint64_t>(d))) return static_cast<uint64_t>(d);
  }
  return Invalid(fmt::format("field {} missing or not a non-negative integer", name));
}

template <size_t N>
rt::Result<std::array<uint8_t, N>> FixedHexField(const json::object& o, std::string_view name) {
  auto text = StringField(o, name);
  if (!text) return text.error();
  auto bytes = HexDecode(*text);
  if (!bytes || bytes->size() != N) return Invalid(fmt::format("field {} is not {} bytes of hex", name, N));
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

rt::Error DeriveScrypt(std::string_view pass, std::span<const uint8_t> salt, const ScryptParams& p,
                       std::span<uint8_t, kDerivedKeyLen> out) {
  // OpenSSL's default memory ceiling (32 MiB) is below what N = 262144, r = 8 needs; allow the
  // working set of these parameters with some room.
  const uint64_t maxmem = 128ull * p.r * (p.n + p.p + 2) + (uint64_t{1} << 20);
  // For n = 262144, r = 8 and p = 1 the ceiling is 1024 * 262147 bytes plus 1 MiB, which is
  // 269487104. CheckScrypt has to run before this function, since it bounds the values multiplied
  // here.
  if (EVP_PBE_scrypt(pass.data(), pass.size(), salt.data(), salt.size(), p.n, p.r, p.p, maxmem, out.data(),
                     out.size()) != 1) {
    return rt::New("scrypt key derivation failed");
  }
  return {};
}

rt::Error DerivePbkdf2(std::string_view pass, std::span<const uint8_t> salt, uint64_t iterations,
                       std::span<uint8_t, kDerivedKeyLen> out) {
  // The iteration count is narrowed to int, so the caller must already have checked it against
  // kMaxPbkdf2Iterations.
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    return rt::New("pbkdf2 key derivation failed");
  }
  return {};
}

// AES-128-CTR is its own inverse.
rt::Error Aes128Ctr(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv, std::span<const uint8_t, 32> in,
                    std::span<uint8_t, 32> out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return rt::New("cipher context allocation failed");
  int len = 0, fin = 0;
  // The chain stops at the first failing step, and the context is freed below in either case.
  // Counter mode adds no padding, so 32 bytes in must give exactly 32 bytes out.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 && len + fin == 32;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return rt::New("aes-128-ctr failed");
  return {};
}

std::array<uint8_t, 32> Mac(std::span<const uint8_t, kDerivedKeyLen> derived, std::span<const uint8_t, 32> ciphertext) {
  Keccak256Hasher h;
  // Bytes 16 to 31 of the derived key; bytes 0 to 15 are the AES key and stay out of the MAC.
  h.Update(derived.subspan<16, 16>());
  h.Update(ciphertext);
  return h.Final();
}

rt::Error CheckScrypt(const ScryptParams& p) {
  if (p.n < 2 || !std::has_single_bit(p.n)) return Invalid("scrypt n must be a power of two above 1");
  if (p.r == 0 || p.r > kMaxScryptR) return Invalid("scrypt r out of range");
  if (p.p == 0 || p.p > kMaxScryptP) return Invalid("scrypt p out of range");
  // Scrypt needs about 128 * r * n bytes, so r = 8 and n = 262144 take 256 MiB. Dividing the limit
  // avoids the overflow that multiplying by a huge n could cause, and r is known to be nonzero by
  // now.
  if (p.n > kMaxScryptMemory / (128ull * p.r)) return Invalid("scrypt parameters need too much memory");
  return {};
}

}  // namespace

std::string NewUUIDv4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;  // an id is not a secret; any unpredictable source will do
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // These two lines set the version and variant bits of a random UUID: a byte 0xab at index 6
  // becomes 0x4b, and 0xff at index 8 becomes 0xbf. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

rt::Result<KeyFile> ParseKeyFile(std::string_view text) {
  json::parse_options opts;
  // A valid file nests only three objects deep, so the limit leaves room for extra fields while
  // stopping the parser on heavily nested input.
  opts.max_depth = 8;
  std::error_code ec;
  json::value root = json::parse(text, ec, {}, opts);
  if (ec) return Invalid(fmt::format("not JSON: {}", ec.message()));
  if (!root.is_object()) return Invalid("not a JSON object");
  const json::object& o = root.get_object();

  auto version = UintField(o, "version");
  if (!version || *version != 3) return Invalid("version is not 3");

  KeyFile kf;
  // The address is optional: if it is missing, empty or not a string, kf.address stays unset and
  // decryption skips the comparison. A non-empty string that does not parse is an error.
  if (const json::value* a = Field(o, "address"); a && a->is_string() && !a->get_string().empty()) {
    auto addr = Address::Parse(std::string_view(a->get_string()));
    if (!addr) return Invalid("address is not 20 bytes of hex");
    kf.address = *addr;
  }
  if (const json::value* id = Field(o, "id"); id && id->is_string()) {
    if (id->get_string().size() > 64) return Invalid("id too long");
    kf.id = std::string(id->get_string());
  }

  const json::object* crypto = nullptr;
  // The lower-case name wins, and the capitalised one is tried if that is missing or not an
  // object. When both fail, the error names the lower-case field.
  if (auto c = ObjectField(o, "crypto")) {
    crypto = *c;
  } else if (auto c2 = ObjectField(o, "Crypto")) {
    crypto = *c2;
  } else {
    return c.error();
  }

  auto cipher = StringField(*crypto, "cipher");
  if (!cipher) return cipher.error();
  if (*cipher != "aes-128-ctr") return Invalid("cipher is not aes-128-ctr");
  auto cipherParams = ObjectField(*crypto, "cipherparams");
  if (!cipherParams) return cipherParams.error();
  auto iv = FixedHexField<16>(**cipherParams, "iv");
  if (!iv) return iv.error();
  kf.iv = *iv;
  auto ct = FixedHexField<32>(*crypto, "ciphertext");
  if (!ct) return ct.error();
  kf.ciphertext = *ct;
  auto mac = FixedHexField<32>(*crypto, "mac");
  if (!mac) return mac.error();
  kf.mac = *mac;

  auto kdf = StringField(*crypto, "kdf");
  if (!kdf) return kdf.error();
  auto kp = ObjectField(*crypto, "kdfparams");
  if (!kp) return kp.error();
  const json::object& params = **kp;
  auto dklen = UintField(params, "dklen");
  // The length is fixed because the AES and MAC halves are cut from exactly 32 bytes.
  if (!dklen || *dklen != kDerivedKeyLen) return Invalid("kdf dklen is not 32");
  auto saltText = StringField(params, "salt");
  if (!saltText) return saltText.error();
  auto salt = HexDecode(*saltText);
  if (!salt || salt->size() > 1024) return Invalid("kdf salt is not hex of at most 1024 bytes");
  kf.salt = std::move(*salt);

  if (*kdf == "scrypt") {
    kf.kdf = KeyFile::Kdf::kScrypt;
    auto n = UintField(params, "n");
    auto r = UintField(params, "r");
    auto p = UintField(params, "p");
    if (!n || !r || !p) return Invalid("scrypt n, r or p missing");
    // Must come before the casts to 32 bits: an r of 4294967304 would otherwise be cut down to 8
    // and pass CheckScrypt.
    if (*r > kMaxScryptR || *p > kMaxScryptP) return Invalid("scrypt r or p out of range");
    kf.scrypt = {.n = *n, .r = static_cast<uint32_t>(*r), .p = static_cast<uint32_t>(*p)};
    TW_RETURN_IF_ERROR(CheckScrypt(kf.scrypt));
  } else if (*kdf == "pbkdf2") {
    kf.kdf = KeyFile::Kdf::kPbkdf2;
    auto prf = StringField(params, "prf");
    if (!prf || *prf != "hmac-sha256") return Invalid("pbkdf2 prf is not hmac-sha256");
    auto c = UintField(params, "c");
    if (!c || *c == 0 || *c > kMaxPbkdf2Iterations) return Invalid("pbkdf2 iteration count out of range");
    kf.pbkdf2Iterations = *c;
  } else {
    return Invalid("kdf is neither scrypt nor pbkdf2");
  }
  return kf;
}

rt::Result<DecryptedKey> DecryptKeyFile(const KeyFile& file, std::string_view passphrase) {
  SecretBuf<kDerivedKeyLen> derived;
  if (file.kdf == KeyFile::Kdf::kScrypt) {
    // Checked again although ParseKeyFile does so, because a KeyFile can also be filled in
    // directly by a caller.
    TW_RETURN_IF_ERROR(CheckScrypt(file.scrypt));
    TW_RETURN_IF_ERROR(DeriveScrypt(passphrase, file.salt, file.scrypt, derived.b));
  } else {
    if (file.pbkdf2Iterations == 0 || file.pbkdf2Iterations > kMaxPbkdf2Iterations) {
      return Invalid("pbkdf2 iteration count out of range");
    }
    TW_RETURN_IF_ERROR(DerivePbkdf2(passphrase, file.salt, file.pbkdf2Iterations, derived.b));
  }
  auto mac = Mac(derived.b, file.ciphertext);
  // This is where a wrong passphrase shows. Counter mode turns any key into some plaintext without
  // complaint, so the MAC must be compared before decrypting. Damaged ciphertext gives the same
  // ErrDecrypt, and the comparison takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac.data(), file.mac.data(), mac.size()) != 0) return ErrDecrypt;

  SecretBuf<32> plain;
  TW_RETURN_IF_ERROR(Aes128Ctr(std::span<const uint8_t>(derived.b).first<16>(), file.iv, file.ciphertext, plain.b));
  auto key = PrivateKey::FromBytes(plain.b);
  if (!key) return Invalid("decrypted key is not a valid secp256k1 key");
  DecryptedKey out{.address = KeyToAddress(*key), .key = *key, .id = file.id};
  // The MAC covers only the ciphertext, so an altered address field would go unnoticed without
  // this comparison.
  if (file.address && *file.address != out.address) return Invalid("address does not match the key");
  return out;
}

rt::Result<DecryptedKey> DecryptKey(std::string_view json, std::string_view passphrase) {
  auto kf = ParseKeyFile(json);
  if (!kf) return kf.error();
  return DecryptKeyFile(*kf, passphrase);
}

rt::Result<std::string> EncryptKey(const PrivateKey& key, std::string_view passphrase, const ScryptParams& params,
                                   std::string id) {
  if (auto err = CheckScrypt(params)) return err;
  // Both are drawn afresh for each call, so encrypting the same key twice with one passphrase
  // gives different files. They are not secret and are stored in the output.
  std::array<uint8_t, 32> salt;
  std::array<uint8_t, 16> iv;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return ErrRandom;
  }
  SecretBuf<kDerivedKeyLen> derived;
  TW_RETURN_IF_ERROR(DeriveScrypt(passphrase, salt, params, derived.b));
  std::array<uint8_t, 32> ciphertext;
  TW_RETURN_IF_ERROR(Aes128Ctr(std::span<const uint8_t>(derived.b).first<16>(), iv, key.Bytes(), ciphertext));
  // The MAC is taken over the ciphertext, not the key, which lets decryption test the passphrase
  // before it produces any plaintext.
  auto mac = Mac(derived.b, ciphertext);
  // A caller can pass the existing id to keep it when a key is encrypted again.
  if (id.empty()) id = NewUUIDv4();

  json::object kdfparams;
  // The names and the hex form without a 0x prefix must match what ParseKeyFile looks up, or the
  // files written here could not be read back.
  kdfparams["dklen"] = kDerivedKeyLen;
  kdfparams["n"] = params.n;
  kdfparams["p"] = params.p;
  kdfparams["r"] = params.r;
  kdfparams["salt"] = HexEncode(salt);
  json::object crypto;
  crypto["cipher"] = "aes-128-ctr";
  crypto["ciphertext"] = HexEncode(ciphertext);
  crypto["cipherparams"] = json::object{{"iv", HexEncode(iv)}};
  crypto["kdf"] = "scrypt";
  crypto["kdfparams"] = std::move(kdfparams);
  crypto["mac"] = HexEncode(mac);
  json::object root;
  // Stored in the clear, so the account can be identified without the passphrase.
  root["address"] = HexEncode(KeyToAddress(key).Span());
  root["crypto"] = std::move(crypto);
  root["id"] = id;
  root["version"] = 3;
  return json::serialize(root);
}

}  // namespace tw::eth
