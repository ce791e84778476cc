#pragma once

// One contract run in Zelkor: a private Unix socket, a start request to the Zelkor manager,
// the execution's host calls answered on the socket until it hands over its result, the
// run's budget watched throughout, then the execution ended in the manager and its output
// texts collected.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/node/infrastructure/fees/fees.hpp"
#include "internal/node/infrastructure/zelkor/result.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/shared/wrappers/stdlib/netwrapper/netwrapper.hpp"

namespace tw::zelkor {

using ZelkorID = uint64_t;

// What the execution is asked to process.
struct Message {
  bool IsInit = false;  // a deployment
  eth::Address ContractAddress;
  eth::Address SenderAddress;
  eth::Address OriginAddress;
  eth::U256 Value = 0;
  eth::U256 ChainID = 0;
  std::vector<uint8_t> Calldata;
  rt::WallTime Date{};
  // The offset from UTC the date is written with ("Z" when zero).
  std::chrono::minutes DateOffset{0};
};

// The input of one start request to the manager.
struct ManagerRunRequest {
  int64_t Major = 0;  // never read: always sent as 0
  Message Msg;
  bool IsSync = false;
  bool CaptureOutput = false;
  int64_t MaxExecutionMinutes = 0;
  std::string Permissions;  // sent as "permissions" when not empty
  std::string HostData;
  std::string Timestamp;
  std::string Host;
  std::vector<std::string> ExtraArgs;
  uint64_t StoragePagesLimit = 0;
  std::optional<std::vector<uint8_t>> Code;
};

struct ManagerRunResponse {
  std::string Result;
  ZelkorID ID = 0;
};

struct ZelkorOutput {
  std::string Stdout;
  std::string Stderr;
  std::vector<std::string> ZelkorLog;  // the JSON text of each object
};

struct ManagerZelkorStatus {
  ZelkorID ID = 0;
  std::optional<ZelkorOutput> Status;  // none while the execution runs
};

// The manager's run operations, as a run uses them.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual rt::Result<ManagerZelkorStatus> GetZelkorStatus(const rt::Context& ctx, ZelkorID id) = 0;
  virtual rt::Result<ManagerRunResponse> RunZelkor(const rt::Context& ctx, const ManagerRunRequest& req) = 0;
  virtual rt::Error ShutdownZelkor(const rt::Context& ctx, ZelkorID id, uint64_t waitTimeoutMs) = 0;
};

// Selects the point in time a storage read sees.
using StorageType = uint8_t;

// The node services a run offers its execution's host calls.
class NodeInterface {
 public:
  virtual ~NodeInterface() = default;
  // A read-only call of a settlement-chain contract.
  virtual rt::Result<std::vector<uint8_t>> CallEth(const rt::Context& ctx, const eth::Address& address,
                                                   std::span<const uint8_t> calldata) = 0;
  virtual rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const eth::Address& address) = 0;
  // Fills the whole buffer with contract storage.
  virtual rt::Error StorageRead(const rt::Context& ctx, StorageType type, const eth::Address& address,
                                const eth::Hash& slot, uint32_t index, std::span<uint8_t> buffer) = 0;
};

using Permission = char;

// A result whose return data decodes beyond its budget (HostLimits): the contract's failure.
inline const rt::Sentinel ErrResultTooLarge{"result too large"};
// Marks the error of a run whose time budget ran out, or whose context ended, while its
// execution ran (the error keeps the text of what cut the host loop off).
inline const rt::Sentinel ErrTimedOut{"timeout"};

// Bounds on what the execution may ask the node to allocate.
struct HostLimits {
  uint64_t MaxReadBytes = 64u << 20;  // a slice or a storage read
  uint32_t MaxCallNo = 65536;         // call numbers must be below this
  // The values a result's return data decodes to take at most this many times its bytes in
  // memory (zelkorcalldata::Footprint), or ResultDecodeFloor for a smaller one; a result
  // beyond it is refused. Storage changes and events take three to four times their bytes.
  uint64_t ResultDecodeFactor = 8;
  uint64_t ResultDecodeFloor = 16u << 20;
  // What the run's nondeterministic outputs and messages hold in all, in bytes (an output's
  // bytes and its entry, a message's encoding); a post beyond it ends the run with a VM error.
  uint64_t MaxOutputBytes = 64u << 20;

  // The decoded bytes a result of this many bytes of return data may take.
  uint64_t ResultDecodeBudget(uint64_t resultBytes) const {
    if (resultBytes != 0 && ResultDecodeFactor > UINT64_MAX / resultBytes) return UINT64_MAX;
    return std::max(ResultDecodeFloor, resultBytes * ResultDecodeFactor);
  }
};

struct RunData {
  bool IsSync = false;
  std::vector<std::vector<uint8_t>> NonDetResults;
  bool IsLeader = false;
  std::vector<Permission> Permissions;
  std::optional<std::vector<uint8_t>> Code;
  std::shared_ptr<netwrapper::ListenerFactory> NetListener;
  logging::CtxLoggerPtr Logger;
  std::shared_ptr<fees::Tracker> FeeTracker;
  std::string NodeOperatorAddress;
  std::string TxID;
  std::string SignURL;
  std::string AdminAuthToken;
  uint64_t StoragePagesLimit = 0;
  std::shared_ptr<zelkor::Manager> Manager;
  // Receives the completed result after a deferred clean-up.
  std::function<void(VMResult)> OnSyncCleanup;

  // Where work that outlives the run goes (a deferred clean-up, a start request left behind
  // by a time-out); the owner joins it. None: the run waits for that work itself.
  std::optional<threads::Group> Background;
  HostLimits Limits;
  // The user the execution's connection must come from (the manager's, which starts it);
  // none: the node's own.
  std::optional<uint32_t> ExecutorUID;
  // How long the run waits for the execution to connect; zero: the maximum execution
  // minutes sent to the manager plus one minute.
  rt::Duration AcceptLimit{};
};

// A run's result and error. They come together: a run that timed out during the execution
// yields the time-out result along with the error that cut the host loop off.
struct RunOutcome {
  VMResult Result;
  rt::Error Err;
};

// Runs the message; the context's deadline sets the execution's time limit in the manager
// and its end ends the run. A business failure of the contract is a result, not an error.
RunOutcome Run(const rt::Context& ctx, std::shared_ptr<NodeInterface> node, const Message& msg, const RunData& data);

// Helpers of the start request, exposed for tests.
// 20 without a deadline or past it; else the time left rounded to the nearest whole minute
// (halves up), plus 1.
int64_t MaxExecutionMinutes(const rt::Context& ctx);
// The same from the time left until the deadline (none: no deadline).
int64_t MaxExecutionMinutes(std::optional<rt::Duration> left);
std::string HostDataJSON(const RunData& data);
std::string RFC3339Seconds(rt::WallTime t, std::chrono::minutes offset);

}  // namespace tw::zelkor
