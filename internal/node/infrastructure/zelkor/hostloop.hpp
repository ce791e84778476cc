#pragma once

// The node's side of the host-call socket: the one connection an execution opens to its
// run's socket, one call at a time, until the execution hands over its result. Internal to
// the run; tests and the fuzzer drive it directly.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "internal/node/infrastructure/zelkor/run.hpp"
#include "internal/platform/rt/chan.hpp"

namespace tw::zelkor {

inline const rt::Sentinel ErrHost{"Host Error"};
inline const rt::Error ErrAbsent = rt::Wrap("resource not found", ErrHost);
inline const rt::Error ErrForbidden = rt::Wrap("operation forbidden", ErrHost);
inline const rt::Error ErrIAmLeader = rt::Wrap("you are leader", ErrHost);
inline const rt::Error ErrOutOfStorageGas = rt::Wrap("out of storage gas", ErrHost);
inline const rt::Sentinel ErrConnectionReset{"connection reset"};

enum Method : uint8_t {
  kStorageRead = 1,
  kConsumeResult = 3,
  kGetLeaderNondetResult = 4,
  kPostNondetResult = 5,
  kPostMessage = 6,
  kConsumeFuel = 8,
  kDeployContract = 9,
  kEthCall = 10,
  kEthSend = 11,
  kGetBalance = 12,
  kRemainingFuelAsTarn = 13,
  kNotifyNondetDisagreement = 14,
};

// The state of one run that the host loop and the waiter share. The host loop writes the
// result's execution fields and sets hasResult before it closes resultReceived; the waiter
// writes only the output texts, after that.
struct Runner {
  RunData data;
  std::shared_ptr<NodeInterface> node;
  VMResult res;
  bool hasResult = false;
  rt::Chan<std::monostate> resultReceived{1};
  // What the nondeterministic outputs and messages hold, against HostLimits::MaxOutputBytes.
  uint64_t outputBytes = 0;
};

// Hands the accepted connection from the host loop to the waiter.
class NetConnCord {
 public:
  // Fails with "netConn is closed" once closed.
  rt::Error Accepted(std::shared_ptr<netwrapper::Conn> conn);
  void Close();
  rt::Chan<std::shared_ptr<netwrapper::Conn>> Conn() const { return conn_; }

 private:
  std::mutex mu_;
  bool closed_ = false;
  rt::Chan<std::shared_ptr<netwrapper::Conn>> conn_{1};
};

// Accepts one connection and answers its calls; no error once the result was handed over.
rt::Error HostLoop(Runner& r, const rt::Context& ctx, netwrapper::Listener& listener, NetConnCord& cord);

}  // namespace tw::zelkor
