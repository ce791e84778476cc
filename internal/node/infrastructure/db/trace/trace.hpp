#pragma once

// Execution traces: the full run result of a round's sync run under "T" + TxUID. The record is
// two objects of the object codec one after the other: the result without its VM log, then a
// byte string holding the VM log as a JSON array of objects.

#include <array>
#include <memory>
#include <vector>

#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/db/trace/vm_result.hpp"
#include "internal/platform/kv/kv.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::trace {

using dbcommon::TxUID;
using dbcommon::Writer;

// "T" + TxUID.
struct Key {
  TxUID uid;
  std::array<uint8_t, 34> Encode() const;
};

// A trace the state sync still owes: its run's block was committed before the run's clean-up
// handed the trace over. "BT" + TxUID + 0 (36 bytes: no record of another kind has that length
// under "BT"); the value is the block number, 8 bytes big-endian.
struct OwedKey {
  TxUID uid;
  std::array<uint8_t, 36> Encode() const;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual rt::Error DeleteExecTrace(Writer& w, const TxUID& uid) = 0;
  // A read error is wrapped as "no execution trace, uid: <uid>"; not-found stays recognisable.
  virtual rt::Result<VMResult> GetExecTrace(const TxUID& uid) const = 0;
  // The result's VM log is detached while encoding and restored before returning.
  virtual rt::Error SaveExecTrace(Writer& w, const TxUID& uid, VMResult& result) = 0;
  // The notes of owed traces: set with the block that commits without the trace, cleared with
  // the trace's own write.
  virtual rt::Error MarkOwed(Writer& w, const TxUID& uid, uint64_t block) = 0;
  virtual rt::Error ClearOwed(Writer& w, const TxUID& uid) = 0;
  virtual rt::Result<std::vector<OwedTrace>> Owed() const = 0;
};

class RepositoryProvider final : public Repository {
 public:
  RepositoryProvider(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}
  rt::Error DeleteExecTrace(Writer& w, const TxUID& uid) override;
  rt::Result<VMResult> GetExecTrace(const TxUID& uid) const override;
  rt::Error SaveExecTrace(Writer& w, const TxUID& uid, VMResult& result) override;
  rt::Error MarkOwed(Writer& w, const TxUID& uid, uint64_t block) override;
  rt::Error ClearOwed(Writer& w, const TxUID& uid) override;
  rt::Result<std::vector<OwedTrace>> Owed() const override;

 private:
  logging::LoggerPtr logger_;
  std::shared_ptr<kv::Store> db_;
};

std::shared_ptr<RepositoryProvider> NewRepository(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db);

}  // namespace tw::trace
