/*
 * Single-key reads that work on any store reader, committed data or an open batch, and close the
 * value handle they obtained before reporting success.
 */
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"

namespace tw::dbcommon {

const kv::Reader* PendingReader(const Writer& w) {
  if (const auto* bw = dynamic_cast<const BatchWriter*>(&w)) return &bw->Batch();
  return nullptr;
}

rt::Result<std::vector<uint8_t>> ReadCloned(const kv::Reader& reader, ByteView key) {
  auto v = reader.Get(key);
  if (!v) return rt::Wrap("Get at ReadCloned", v.error());
  // Copied before Close, so the result does not depend on the value handle.
  std::vector<uint8_t> out(v->Data().begin(), v->Data().end());
  TW_RETURN_IF_ERROR(v->Close());
  return out;
}

rt::Result<bool> HasKey(const kv::Reader& reader, ByteView key) {
  auto v = reader.Get(key);
  if (!v) {
    if (rt::Is(v.error(), ErrNotFound)) return false;
    return rt::Wrap("Get at HasKey", v.error());
  }
  TW_RETURN_IF_ERROR(v->Close());
  return true;
}

}  // namespace tw::dbcommon
