/*
 * Sorts the chain node's errors by lower-cased message text, by JSON-RPC code, or by both. The
 * code is found through wrapping errors, so callers may add context before asking. The predicates
 * hold no state and may overlap: one error can satisfy several, so the order in which a caller
 * asks can matter.
 */
#include "internal/node/infrastructure/transact/classifiers.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/shared/helpers/rpc/rpc.hpp"

namespace tw::transact {
namespace {

// Makes matching ignore case, which means the texts searched for must be written in lower case.
// The unsigned char parameter matters because tolower is undefined for negative values.
std::string Lower(const rt::Error& err) {
  std::string s = err.Message();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

// None when no error in the chain carries a code. Comparing that with a number gives false, so the
// predicates need no separate check.
std::optional<int> ErrorCodeOf(const rt::Error& err) {
  if (const auto* c = rt::As<ErrorCoder>(err)) return c->ErrorCode();
  return std::nullopt;
}

// The result reports code 3, so IsExecutionRevert recognises it like a revert from the node.
rt::Error NewRevertDataError(std::string msg, std::string data) {
  return rt::MakeError<RevertDataError>(std::move(msg), std::move(data));
}

bool IsNonceTooLowError(const rt::Error& err) { return err && Contains(Lower(err), "nonce too low"); }

bool IsNonceInconsistentError(const rt::Error& err) {
  if (!err) return false;
  const std::string text = Lower(err);
  // With this code the word "nonce" is enough; without it the full phrase is required.
  if (ErrorCodeOf(err) == -32603) return Contains(text, "nonce");
  return Contains(text, "transaction nonce is not consistent");
}

bool IsMempoolReplacementError(const rt::Error& err) {
  if (!err) return false;
  const std::string text = Lower(err);
  return Contains(text, "insufficient gas price to replace existing transaction") ||
         Contains(text, "replacement transaction underpriced");
}

bool IsDecodeFailedError(const rt::Error& err) {
  if (!err) return false;
  const std::string text = Lower(err);
  const bool decode = Contains(text, "failed to decode signed transaction") ||
                      (Contains(text, "decode") && Contains(text, "signed transaction"));
  // The code may come as a field or, when the error has been flattened to text, inside the
  // message. Decode wording with neither is not accepted.
  if (ErrorCodeOf(err) == -32602) return decode;
  return decode && Contains(text, "-32602");
}

bool IsAlreadyImportedError(const rt::Error& err) { return err && Contains(Lower(err), "already imported"); }

bool IsAlreadyKnownError(const rt::Error& err) {
  if (!err) return false;
  const std::string text = Lower(err);
  return Contains(text, "already known") || Contains(text, "already imported");
}

bool IsTransportError(const rt::Error& err) { return err && Contains(Lower(err), "request rejected"); }

// A proxy's "request rejected" can carry code 3 as well, and then it says nothing about the
// contract's execution.
bool IsExecutionRevert(const rt::Error& err) { return err && ErrorCodeOf(err) == 3 && !IsTransportError(err); }

bool IsTransientRPCError(const rt::Error& err) {
  if (!err) return false;
  // The marker is matched by identity through any wrapping; the texts below catch errors that lack
  // it.
  if (rt::Is(err, rpc::ErrTransient)) return true;
  const std::string text = Lower(err);
  for (std::string_view part : {"request rejected", "error sending request for url", "context deadline exceeded",
                                "i/o timeout", "connection refused", "connection reset", "503 service unavailable",
                                "502 bad gateway", "504 gateway timeout"}) {
    if (Contains(text, part)) return true;
  }
  return false;
}

std::pair<eth::Hash, bool> ExtractExistingTxHash(const rt::Error& err) {
  if (!err) return {eth::Hash{}, false};
  // The closing bracket must follow the 64th digit, so shorter or longer hex strings don't match.
  // Built once, on first use.
  static const std::regex kPattern(R"(\[(0x[0-9a-fA-F]{64})\])");
  // Uses the message as it stands, since the pattern accepts both letter cases. The first match
  // wins, and the flag is false whenever the hash is zero for want of one.
  const std::string text = err.Message();
  std::smatch m;
  if (!std::regex_search(text, m, kPattern)) return {eth::Hash{}, false};
  auto h = eth::Hash::Parse(m[1].str());
  if (!h) return {eth::Hash{}, false};
  return {*h, true};
}

}  // namespace tw::transact
