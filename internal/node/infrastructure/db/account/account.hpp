#pragma once

// Contract version bookkeeping: which version each round wrote and on which it was based
// ("AD"), the highest version of each contract ("AI") and which round wrote each version
// ("AS"). Reads see committed data only; writes go into the caller's batch.

#include <memory>

#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/platform/kv/kv.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::account {

using dbcommon::SeqID;
using dbcommon::TxUID;
using dbcommon::Writer;
using dbkeys::AccountInfoVal;
using dbkeys::TxDataVal;

class Repository {
 public:
  virtual ~Repository() = default;
  virtual rt::Error DeleteSeqID2TxUID(Writer& w, const eth::Address& address, SeqID seq) = 0;
  virtual rt::Error DeleteTxData(Writer& w, const TxUID& uid) = 0;
  // Absent gives MaxSeqID 0 and no error.
  virtual rt::Result<AccountInfoVal> GetAccInfo(const eth::Address& address) const = 0;
  // Any read error (not found included) is logged at INFO and returned unchanged.
  virtual rt::Result<TxUID> GetSeqID2TxUID(const eth::Address& address, SeqID seq) const = 0;
  // A read error is wrapped as "no tx data, uid: <uid>"; not-found stays recognisable.
  virtual rt::Result<TxDataVal> GetTxData(const TxUID& uid) const = 0;
  virtual rt::Error SaveAccInfo(Writer& w, const eth::Address& address, const AccountInfoVal& info) = 0;
  // GetAccInfo and GetTxData over a given reader, such as an open batch (its pending writes
  // over the committed data).
  virtual rt::Result<AccountInfoVal> GetAccInfoAt(const kv::Reader& reader, const eth::Address& address) const = 0;
  virtual rt::Result<TxDataVal> GetTxDataAt(const kv::Reader& reader, const TxUID& uid) const = 0;
  virtual rt::Error SaveSeqID2TxUID(Writer& w, const eth::Address& address, SeqID seq, const TxUID& uid) = 0;
  virtual rt::Error SaveTxData(Writer& w, const TxUID& uid, const TxDataVal& data) = 0;
};

class RepositoryProvider final : public Repository {
 public:
  RepositoryProvider(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}

  rt::Error DeleteSeqID2TxUID(Writer& w, const eth::Address& address, SeqID seq) override;
  rt::Error DeleteTxData(Writer& w, const TxUID& uid) override;
  rt::Result<AccountInfoVal> GetAccInfo(const eth::Address& address) const override;
  rt::Result<TxUID> GetSeqID2TxUID(const eth::Address& address, SeqID seq) const override;
  rt::Result<TxDataVal> GetTxData(const TxUID& uid) const override;
  rt::Error SaveAccInfo(Writer& w, const eth::Address& address, const AccountInfoVal& info) override;
  rt::Result<AccountInfoVal> GetAccInfoAt(const kv::Reader& reader, const eth::Address& address) const override;
  rt::Result<TxDataVal> GetTxDataAt(const kv::Reader& reader, const TxUID& uid) const override;
  rt::Error SaveSeqID2TxUID(Writer& w, const eth::Address& address, SeqID seq, const TxUID& uid) override;
  rt::Error SaveTxData(Writer& w, const TxUID& uid, const TxDataVal& data) override;

  // Removes the version records of (address, seq) for the garbage collector: the "AS" record
  // and the "AD" record of the round it names. A version without an "AS" record is no error.
  rt::Error GCDiscard(Writer& w, const eth::Address& address, SeqID seq);

 private:
  logging::LoggerPtr logger_;
  std::shared_ptr<kv::Store> db_;
};

std::shared_ptr<RepositoryProvider> NewRepository(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db);

}  // namespace tw::account
