#pragma once

// Bloom-checked log filtering. A chain node may answer a log query with nothing for a block
// whose header bloom says matching logs exist; the filter re-checks such blocks near the head:
// first the bloom, then a query of the block for other logs (a false positive settles it), then
// a fast retry (10 attempts, 500 ms apart) and a slow one (60 s doubling to 600 s) until logs
// come or the head is more than 1,000 blocks past the block.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/infrastructure/zksync/interfaces.hpp"
#include "internal/platform/eth/rpc/types.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/threads/value_cell.hpp"

namespace tw::contracts {

// The logs of blocks [from, to], both included.
using RangeFilter = std::function<rt::Result<std::vector<ethrpc::Log>>(const rt::Context&, uint64_t from, uint64_t to)>;
// A block's header; none: the latest.
using HeaderLookup = std::function<rt::Result<ethrpc::Header>(const rt::Context&, std::optional<uint64_t> block)>;

// A range filter over the addresses and topic positions (none: no condition), each call run
// through the retry routine with the settings ctx carries (30 attempts, 1 s apart, on clock).
RangeFilter NewFilterLogsFn(std::vector<eth::Address> addresses, std::vector<std::vector<eth::Hash>> topics,
                            std::shared_ptr<zksync::ZkSynClient> client, std::shared_ptr<const rt::Clock> clock);
// The chain client's header lookup.
HeaderLookup ChainHeaderLookup(std::shared_ptr<zksync::ZkSynClient> client);
// Answers the held headers without a chain call; asks `lookup` for the others.
HeaderLookup WithPrefetchedHeaders(std::map<uint64_t, ethrpc::Header> headers, HeaderLookup lookup);
// The headers of many blocks, read together; a block missing from the answer is read on its own.
using HeadersRead =
    std::function<rt::Result<std::map<uint64_t, ethrpc::Header>>(const rt::Context&, const std::vector<uint64_t>& blocks)>;
// The chain client's: JSON-RPC batches of up to 100 header reads, one after the other; none
// when the client makes no batch calls.
HeadersRead ChainHeadersRead(std::shared_ptr<zksync::ZkSynClient> client);

// How often the slow path was taken and how it ended, for the whole process.
struct BloomMismatchStats {
  uint64_t EnteredSlowRetry = 0;
  uint64_t SlowRetryAttempts = 0;
  uint64_t ResolvedByLogs = 0;
  uint64_t Accepted = 0;
};
BloomMismatchStats GetBloomMismatchStats();

// What the filter reads besides its arguments: the newest head the engine has seen (0: none
// yet), the clock of its waits, its logger, and how it reads the headers of the blocks it
// re-checks before the checks start (none: each check reads its own).
struct BloomCheckEnv {
  const threads::ValueR<uint64_t>* headBlockNumber = nullptr;
  std::shared_ptr<const rt::Clock> clock;
  logging::CtxLoggerPtr logger;
  HeadersRead headersRead = nullptr;
};

// The logs of [start, end] in chain order. Blocks that came back empty are re-checked when they
// are within 1,000 blocks of the head. addressOnly (the addresses without topics) tells a
// compound bloom false positive; when it is absent or finds nothing, blockWide (the block with
// no address and no topic) tells a block with other contracts' logs only. Either may be absent.
rt::Result<std::vector<ethrpc::Log>> FilterLogsWithBloomCheck(const rt::Context& ctx, uint64_t start, uint64_t end,
                                                              const std::vector<eth::Address>& addresses,
                                                              const std::vector<eth::Hash>& ids, const RangeFilter& filter,
                                                              const RangeFilter& addressOnly, const RangeFilter& blockWide,
                                                              const HeaderLookup& headers, const BloomCheckEnv& env);

// One event the multi-event filter looks for; parser decodes a matching log into its record.
struct EventQuery {
  std::string name;
  eth::Hash id;
  eth::Address address;
  std::function<rt::Result<std::any>(const ethrpc::Log&)> parser;
};

}  // namespace tw::contracts
