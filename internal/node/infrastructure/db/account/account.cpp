/*
 * Stores and reads three kinds of version records, each under a key built from an address, an
 * address with a version, or a round's id. Writes and deletes go to the writer the caller passes
 * in, while reads go to the store or to a reader the caller names. The two sides meet in the
 * garbage collector's discard, which looks up in the store what it deletes through the writer.
 */
#include "internal/node/infrastructure/db/account/account.hpp"

namespace tw::account {

std::shared_ptr<RepositoryProvider> NewRepository(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db) {
  return std::make_shared<RepositoryProvider>(std::move(logger), std::move(db));
}

rt::Error RepositoryProvider::DeleteSeqID2TxUID(Writer& w, const eth::Address& address, SeqID seq) {
  return w.Delete(dbkeys::SeqID2TxUIDKey{address, seq}.Encode());
}

rt::Error RepositoryProvider::DeleteTxData(Writer& w, const TxUID& uid) {
  return w.Delete(dbkeys::TxDataKey{uid}.Encode());
}

rt::Result<AccountInfoVal> RepositoryProvider::GetAccInfo(const eth::Address& address) const {
  return GetAccInfoAt(*db_, address);
}

rt::Result<AccountInfoVal> RepositoryProvider::GetAccInfoAt(const kv::Reader& reader, const eth::Address& address) const {
  auto v = dbkeys::ReadDecoding<AccountInfoVal>(reader, dbkeys::AccountInfoKey{address}.Encode(),
                                                dbkeys::DecodeAs<AccountInfoVal>);
  // Not-found alone becomes version zero; any other error passes on, so a failed read is not taken
  // for a new contract.
  if (!v && rt::Is(v.error(), dbcommon::ErrNotFound)) return AccountInfoVal{dbcommon::SeqIDZero};
  return v;
}

rt::Result<TxUID> RepositoryProvider::GetSeqID2TxUID(const eth::Address& address, SeqID seq) const {
  // The value is the bare bytes of the id, as SaveSeqID2TxUID writes them, hence a decoder of its
  // own.
  auto v = dbkeys::ReadDecoding<TxUID>(*db_, dbkeys::SeqID2TxUIDKey{address, seq}.Encode(),
                                       [](std::span<const uint8_t> b) { return dbcommon::TxUIDFromBytes(b); });
  if (!v) logger_->Info("no seqID -> TxUID found", "address", address, "seqID", seq);
  return v;
}

rt::Result<TxDataVal> RepositoryProvider::GetTxData(const TxUID& uid) const { return GetTxDataAt(*db_, uid); }

rt::Result<TxDataVal> RepositoryProvider::GetTxDataAt(const kv::Reader& reader, const TxUID& uid) const {
  auto v = dbkeys::ReadDecoding<TxDataVal>(reader, dbkeys::TxDataKey{uid}.Encode(), dbkeys::DecodeAs<TxDataVal>);
  // Wrapping keeps the cause, so callers can still test for ErrNotFound.
  if (!v) return rt::Wrapf(v.error(), "no tx data, uid: {}", uid.String());
  return v;
}

rt::Error RepositoryProvider::SaveAccInfo(Writer& w, const eth::Address& address, const AccountInfoVal& info) {
  return w.Set(dbkeys::AccountInfoKey{address}.Encode(), info.Encode());
}

rt::Error RepositoryProvider::SaveSeqID2TxUID(Writer& w, const eth::Address& address, SeqID seq, const TxUID& uid) {
  return w.Set(dbkeys::SeqID2TxUIDKey{address, seq}.Encode(), uid.ToArray());
}

rt::Error RepositoryProvider::SaveTxData(Writer& w, const TxUID& uid, const TxDataVal& data) {
  return w.Set(dbkeys::TxDataKey{uid}.Encode(), data.Encode());
}

// The id has to be looked up first, as it is the key of the second record. The lookup reads the
// store and not w, so a version saved only in the same open batch counts as absent. If the second
// delete fails, the first is already in w.
rt::Error RepositoryProvider::GCDiscard(Writer& w, const eth::Address& address, SeqID seq) {
  auto uid = GetSeqID2TxUID(address, seq);
  if (!uid) {
    if (rt::Is(uid.error(), dbcommon::ErrNotFound)) return {};
    return uid.error();
  }
  TW_RETURN_IF_ERROR(DeleteSeqID2TxUID(w, address, seq));
  return DeleteTxData(w, *uid);
}

}  // namespace tw::account
