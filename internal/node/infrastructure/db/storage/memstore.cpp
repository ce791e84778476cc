/*
 * Implements lookups and ordered scans over a sorted map, and a batch that queues operations and
 * replays them on it. Keys and values are copied into the queue, so the caller's views need not
 * outlive the call.
 */
#include "internal/node/infrastructure/db/storage/memstore.hpp"

namespace tw::storage::testing {

rt::Result<Bytes> MemReader::Get(ByteView key) const {
  auto it = m_->find(Bytes(key.begin(), key.end()));
  if (it == m_->end()) return ErrMemNotFound;
  return it->second;
}

// Visits keys in [lower, upper) in ascending order; an empty upper means no upper bound. The first
// error from fn ends the scan and is returned.
rt::Error MemReader::Scan(ByteView lower, ByteView upper, const ScanFn& fn) const {
  Bytes lo(lower.begin(), lower.end()), hi(upper.begin(), upper.end());
  for (auto it = m_->lower_bound(lo); it != m_->end() && (hi.empty() || it->first < hi); ++it) {
    if (auto err = fn(it->first, it->second)) return err;
  }
  return {};
}

rt::Error MemBatch::Delete(ByteView key) {
  ops.push_back({Op::kDelete, Bytes(key.begin(), key.end()), {}});
  return {};
}
rt::Error MemBatch::DeleteRange(ByteView from, ByteView to) {
  ops.push_back({Op::kDeleteRange, Bytes(from.begin(), from.end()), Bytes(to.begin(), to.end())});
  return {};
}
rt::Error MemBatch::Set(ByteView key, ByteView value) {
  ops.push_back({Op::kSet, Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
  return {};
}

void MemBatch::Commit(MemStore& store) const {
  Map& m = store.MutableData();
  // Replays in recorded order, so a set after a range delete survives it.
  for (const auto& op : ops) {
    switch (op.kind) {
      case Op::kSet: m[op.a] = op.b; break;
      case Op::kDelete: m.erase(op.a); break;
      // Half-open: op.b itself stays. op.a must not sort after op.b.
      case Op::kDeleteRange: m.erase(m.lower_bound(op.a), m.lower_bound(op.b)); break;
    }
  }
}

}  // namespace tw::storage::testing
