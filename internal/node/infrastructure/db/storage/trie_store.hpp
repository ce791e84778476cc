#pragma once

// What the storage trie stands on: the store's readers (the store itself, a snapshot, or a
// batch read through), its writer, and contract storage versions.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/platform/kv/kv.hpp"

namespace tw::storage {

using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;
using Version = dbcommon::SeqID;
using NodeReader = kv::Reader;
using NodeWriter = dbcommon::Writer;

inline bool IsZero(Version v) { return v == dbcommon::SeqIDZero; }
inline void PutVersion(uint8_t* dst, Version v) { dbcommon::PutSeqID({dst, dbcommon::SeqID::kSize}, v); }
inline Version GetVersion(const uint8_t* src) { return dbcommon::SeqIDFromBytes({src, dbcommon::SeqID::kSize}); }
inline bool IsNotFound(const rt::Error& err) { return rt::Is(err, kv::ErrNotFound); }

}  // namespace tw::storage
