#pragma once

// A contract's ABI as its standard JSON describes it: functions (a later entry with the name of
// an earlier one takes the suffix 0, then 1, …), events with their identifiers, custom errors
// with their selectors, the constructor, receive and fallback entries. Packing of call data,
// decoding of outputs, topics of indexed values, log decoding and revert decoding.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/eth/abi/codec.hpp"
#include "internal/platform/eth/abi/type.hpp"
#include "internal/platform/eth/abi/value.hpp"
#include "internal/platform/eth/types.hpp"

namespace tw::eth::abi {

// Texts that callers compare exactly.
inline const rt::Sentinel ErrNoEventSignature{"no event signature"};
inline const rt::Sentinel ErrEventSignatureMismatch{"event signature mismatch"};
inline const rt::Sentinel ErrTopicCountMismatch{"topic/field count mismatch"};

using Selector = std::array<uint8_t, 4>;

// Names to positions, looked up without building a string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>;

struct Argument {
  std::string name;
  Type type;
  bool indexed = false;
};

enum class Mutability : uint8_t { kPure, kView, kNonpayable, kPayable };

struct Method {
  std::string name;     // with the overload suffix, unique in the ABI
  std::string rawName;  // as the contract declares it
  std::vector<Argument> inputs;
  std::vector<Argument> outputs;
  Mutability mutability = Mutability::kNonpayable;
  Selector selector{};
  std::vector<Type> inputTypes;
  std::vector<Type> outputTypes;

  bool IsConstant() const { return mutability == Mutability::kView || mutability == Mutability::kPure; }
  // "name(type,...)" with tuples spelled out.
  std::string Sig() const;
};

struct Event {
  std::string name;
  std::string rawName;
  std::vector<Argument> inputs;
  bool anonymous = false;
  eth::Hash id;  // Keccak-256 of Sig()
  std::vector<Type> dataTypes;  // the non-indexed inputs, in order

  std::string Sig() const;
};

struct ErrorEntry {
  std::string name;
  std::string rawName;
  std::vector<Argument> inputs;
  Selector selector{};
  std::vector<Type> inputTypes;

  std::string Sig() const;
};

class Abi {
 public:
  // In ABI order.
  const std::vector<Method>& Methods() const { return methods_; }
  const std::vector<Event>& Events() const { return events_; }
  const std::vector<ErrorEntry>& Errors() const { return errors_; }
  const std::vector<Argument>& ConstructorInputs() const { return constructor_; }
  bool HasReceive() const { return receive_; }
  bool HasFallback() const { return fallback_; }

  const Method* FindMethod(std::string_view name) const;
  const Method* MethodBySelector(std::span<const uint8_t> data) const;
  const Event* FindEvent(std::string_view name) const;
  const Event* EventById(const eth::Hash& id) const;
  const ErrorEntry* FindError(std::string_view name) const;
  const ErrorEntry* ErrorBySelector(std::span<const uint8_t> data) const;

  // Selector followed by the encoded arguments of the named method.
  rt::Result<Bytes> Pack(std::string_view method, std::span<const Value> args) const;
  // The named method's outputs decoded from returned data.
  rt::Result<List> Unpack(std::string_view method, std::span<const uint8_t> data) const;

 private:
  friend rt::Result<Abi> ParseJson(std::string_view text);

  std::vector<Method> methods_;
  std::vector<Event> events_;
  std::vector<ErrorEntry> errors_;
  std::vector<Argument> constructor_;
  bool receive_ = false;
  bool fallback_ = false;
  NameIndex methodByName_, eventByName_, errorByName_;
};

// Parses a JSON ABI array.
rt::Result<Abi> ParseJson(std::string_view text);

// The 32-byte topic of an indexed value: the word itself for a static elementary type, the
// Keccak-256 hash of the contents for bytes and string.
rt::Result<eth::Hash> Topic(const Type& type, const Value& value);

// The topic filter of an event: its identifier, then one list of alternatives per indexed
// argument (empty: any value). Fewer rule lists than indexed arguments leave the rest open;
// trailing open positions are dropped.
rt::Result<std::vector<std::vector<eth::Hash>>> EventTopics(
    const Event& event, std::span<const std::vector<Value>> rules);

// The event's arguments, in ABI order, from a log: the indexed ones from the topics after
// the first, the others from the data (left at zero when the data is empty). Fails with
// "no event signature", "event signature mismatch", "topic/field count mismatch" or the
// decoder's error.
rt::Result<List> UnpackLog(const Event& event, std::span<const eth::Hash> topics,
                           std::span<const uint8_t> data);

// Revert data decoded: Error(string), Panic(uint256) or a custom error of the ABI.
struct Revert {
  std::string name;          // "Error", "Panic" or the custom error's name
  const ErrorEntry* error = nullptr;  // the custom error, null for Error and Panic
  List args;
  std::string reason;        // the message of Error(string)
  std::optional<uint64_t> panicCode;  // the code of Panic(uint256) when it fits in 64 bits
};

inline constexpr Selector kErrorStringSelector{0x08, 0xc3, 0x79, 0xa0};
inline constexpr Selector kPanicSelector{0x4e, 0x48, 0x7b, 0x71};

// abi may be null: then only Error(string) and Panic(uint256) are known.
rt::Result<Revert> DecodeRevert(const Abi* abi, std::span<const uint8_t> data);

}  // namespace tw::eth::abi
