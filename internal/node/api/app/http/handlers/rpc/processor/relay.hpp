#pragma once

// Relays calls to the chain without a task waiting for each round trip: batches go out through
// an asynchronous poster, a few at a time, and the calls that come while those are in flight go
// out together, as one batch, when one of them is answered. Each caller still gets its own
// calls' results, matched by id, or its own failure. Calls that come on a server's socket task
// wait and are merged with that task's calls only and go out from it, so that their answers come
// back on it; the slots are shared, each going to the call that has waited longest among the
// clients below their share of the slots.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/platform/eth/rpc/client.hpp"
#include "internal/platform/http/poster.hpp"
#include "internal/platform/rt/context.hpp"

namespace tw::processor {

// What the processor calls to relay without holding its caller's task.
class AsyncRelay {
 public:
  virtual ~AsyncRelay() = default;
  // done runs once, with batch filled in (each element's result or error) or the batch's own
  // failure, on whichever task the answer comes; it may run before BatchCall returns. The
  // relay bounds the wait: a call fails once it has waited its relay's time-out, also when ctx
  // has no deadline.
  using Done = std::function<void(rt::Error, std::vector<ethrpc::BatchElem>)>;
  virtual void BatchCall(const rt::Context& ctx, std::vector<ethrpc::BatchElem> batch, Done done) = 0;
};

struct MergingRelaySettings {
  // Batches in flight at once, from every task together; more calls wait and then go out merged.
  int maxInFlight = 4;
  // Batches in flight that carry calls of one client address (the call context's client IP, an
  // IPv6 one by its network of clientV6PrefixBits bits) at most, so that one client's calls
  // cannot take every slot: its further calls wait while other clients' go out. 0: half of
  // maxInFlight, at least 1. Calls without a client address have no share.
  int maxInFlightPerClient = 0;
  int clientV6PrefixBits = 64;
  // Calls in one merged batch at most (a caller's larger batch goes alone).
  size_t maxMergedCalls = 100;
  // The longest a call may wait, from BatchCall to its answer; each caller's own context may
  // end its wait sooner.
  rt::Duration timeout = std::chrono::seconds{180};
};

class MergingRelay final : public AsyncRelay, public std::enable_shared_from_this<MergingRelay> {
 public:
  MergingRelay(std::shared_ptr<http::Poster> poster, MergingRelaySettings settings);
  ~MergingRelay() override;
  void BatchCall(const rt::Context& ctx, std::vector<ethrpc::BatchElem> batch, Done done) override;
  // Fails what is in flight or waiting and joins the poster's task; later calls fail at once.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A relay posting to url (http:// only); an error for any other endpoint.
rt::Result<std::shared_ptr<MergingRelay>> NewMergingRelay(const std::string& url, MergingRelaySettings settings = {},
                                                          int connections = 0);

}  // namespace tw::processor
