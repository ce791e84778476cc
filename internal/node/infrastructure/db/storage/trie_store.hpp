#pragma once

// What the storage trie needs of the key-value store: point reads that fail with the store's
// not-found error, bounded scans, snapshots, and a write batch. The store handle adapts
// itself to these; tests use an in-memory map.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::storage {

using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

// Calls fn for every key in [lower, upper) in ascending order; an error from fn ends the scan
// and is returned.
using ScanFn = std::function<rt::Error(ByteView key, ByteView value)>;

class NodeReader {
 public:
  virtual ~NodeReader() = default;
  // The value of key, or the store's not-found error.
  virtual rt::Result<Bytes> Get(ByteView key) const = 0;
  virtual rt::Error Scan(ByteView lower, ByteView upper, const ScanFn& fn) const = 0;
};

class NodeSnapshot : public NodeReader {
 public:
  virtual rt::Error Close() = 0;
};

class NodeStore : public NodeReader {
 public:
  virtual std::unique_ptr<NodeSnapshot> NewSnapshot() const = 0;
  // True when err is, or wraps, the store's not-found error.
  virtual bool IsNotFound(const rt::Error& err) const = 0;
};

// The batch every change goes into (the store's Writer shape).
class NodeWriter {
 public:
  virtual ~NodeWriter() = default;
  virtual rt::Error Delete(ByteView key) = 0;
  virtual rt::Error DeleteRange(ByteView from, ByteView to) = 0;
  virtual rt::Error Set(ByteView key, ByteView value) = 0;
};

// A contract storage version: an unsigned 128-bit number, 16 bytes big-endian in keys.
struct Version {
  uint64_t hi = 0;
  uint64_t lo = 0;

  constexpr Version() = default;
  constexpr Version(uint64_t l) : lo(l) {}  // NOLINT: small versions read naturally
  constexpr Version(uint64_t h, uint64_t l) : hi(h), lo(l) {}
  auto operator<=>(const Version&) const = default;
  bool IsZero() const { return hi == 0 && lo == 0; }
  Version Prev() const { return lo ? Version(hi, lo - 1) : Version(hi - 1, ~uint64_t{0}); }
  void Put(uint8_t* dst) const;
  static Version From(const uint8_t* src);
  std::string Decimal() const;
};

}  // namespace tw::storage
