/*
 * Stores run results in a key-value store, along with small notes of the block an owed result
 * belongs to. Saving turns the result into a codec object keyed by field name and the log into one
 * JSON array, then writes both back to back as a single value. Loading walks the two parts in the
 * same order and checks types, sizes and ranges on the way. Writes go through the caller's Writer,
 * so the caller controls the commit, while reads go straight to the shared store. Encoder and
 * decoder share field names as plain strings, so a renamed field has to change in both.
 */
#include "internal/node/infrastructure/db/trace/trace.hpp"

#include <cstring>
#include <utility>

#include <boost/json.hpp>

#include "internal/platform/codec/codec.hpp"

namespace tw::trace {
namespace {

namespace json = boost::json;
using codec::Value;

Value Blob(std::span<const uint8_t> b) { return Value::Blob(b); }

// Leaves ZelkorLog out, because SaveExecTrace appends it as the second part of the record.
// DecodeResult looks the fields up under the names used here.
Value EncodeResult(const VMResult& r) {
  codec::List eq;
  for (const auto& o : r.EqOutputs) eq.push_back(Blob(o));
  codec::List msgs;
  for (const auto& m : r.Messages) {
    msgs.push_back(Value(codec::Object{
        {"MessageType", Value(uint64_t{m.MessageType})},
        {"Recipient", Blob(m.Recipient.bytes)},
        {"Value", Blob(m.Value)},
        {"Data", Blob(m.Data)},
        {"OnAcceptance", Value(m.OnAcceptance)},
        {"SaltNonce", Blob(m.SaltNonce)},
    }));
  }
  codec::List evs;
  for (const auto& e : r.Events) {
    codec::List topics;
    for (const auto& t : e.Topics) topics.push_back(Blob(t));
    evs.push_back(Value(codec::Object{{"Topics", Value(std::move(topics))}, {"Blob", Blob(e.Blob)}}));
  }
  codec::List deltas;
  for (const auto& d : r.StorageDeltas) {
    deltas.push_back(Value(codec::Object{{"Key", Blob(d.Key)}, {"Value", Blob(d.Value)}}));
  }
  // RunTime is written as a signed nanosecond count, so 1.5 s becomes 1500000000. An unset
  // NondetDisagreementCallNo is written as null, which keeps "no call" distinct from call number
  // 0.
  return Value(codec::Object{
      {"Kind", Value(uint64_t{r.Kind})},
      {"ReturnData", Blob(r.ReturnData)},
      {"EqOutputs", Value(std::move(eq))},
      {"Messages", Value(std::move(msgs))},
      {"Events", Value(std::move(evs))},
      {"StorageDeltas", Value(std::move(deltas))},
      {"Stdout", Value::Str(r.Stdout)},
      {"Stderr", Value::Str(r.Stderr)},
      {"StorageProof", Blob(r.StorageProof)},
      {"RunTime", Value(static_cast<int64_t>(r.RunTime.count()))},
      {"NondetDisagreementCallNo",
       r.NondetDisagreementCallNo ? Value(uint64_t{*r.NondetDisagreementCallNo}) : Value()},
  });
}

// Field readers of one decoded object; every failure names the field.
class Fields {
 public:
  // Only a reference is kept, so the decoded value has to outlive this reader and the pointers
  // that Get and List hand out.
  explicit Fields(const Value& v) : v_(v) {}

  rt::Result<const Value*> Get(std::string_view name) const {
    auto f = v_.Field(name);
    if (!f) return f.error();
    return *f;
  }
  rt::Result<uint64_t> Uint(std::string_view name, uint64_t max) const {
    auto f = Get(name);
    if (!f) return f.error();
    auto u = (*f)->AsUint();
    if (!u) return rt::Wrap(name, u.error());
    // The bound makes the caller's later narrowing lossless: with max 0xFF, a stored 256 fails
    // here instead of becoming 0 in a uint8_t.
    if (*u > max) return rt::Wrapf(codec::ErrMalformed, "{} out of range", name);
    return *u;
  }
  rt::Result<std::vector<uint8_t>> Bytes(std::string_view name) const {
    auto f = Get(name);
    if (!f) return f.error();
    auto b = (*f)->AsBytes();
    if (!b) return rt::Wrap(name, b.error());
    // Copies the bytes out, so they stay usable after the decoded value is gone.
    return **b;
  }
  template <size_t N>
  rt::Error Fixed(std::string_view name, std::array<uint8_t, N>& out) const {
    auto b = Bytes(name);
    if (!b) return b.error();
    // The exact size has to be settled before the memcpy: a shorter string would be read past its
    // end, and a longer one would be cut without notice.
    if (b->size() != N) return rt::Wrapf(codec::ErrMalformed, "{} is {} bytes, want {}", name, b->size(), N);
    std::memcpy(out.data(), b->data(), N);
    return {};
  }
  rt::Result<std::string> Text(std::string_view name) const {
    auto f = Get(name);
    if (!f) return f.error();
    auto t = (*f)->AsText();
    if (!t) return rt::Wrap(name, t.error());
    return **t;
  }
  rt::Result<const codec::List*> List(std::string_view name) const {
    auto f = Get(name);
    if (!f) return f.error();
    auto l = (*f)->AsList();
    if (!l) return rt::Wrap(name, l.error());
    return *l;
  }

 private:
  const Value& v_;
};

// Evaluates expr once, then either returns its error from the enclosing function or moves its
// value into lhs. It therefore fits only functions whose return type accepts an rt::Error.
#define TW_ASSIGN(lhs, expr)            \
  do {                                  \
    auto tw_r_ = (expr);                \
    if (!tw_r_) return tw_r_.error();   \
    lhs = std::move(*tw_r_);            \
  } while (false)

// Appends to the lists in r, so r has to start out empty, as the fresh one in GetExecTrace does.
// Decoding stops at the first bad field and leaves r partly filled, so on an error the caller must
// drop it.
rt::Error DecodeResult(const Value& v, VMResult& r) {
  Fields f(v);
  TW_ASSIGN(r.Kind, f.Uint("Kind", 0xFF));
  TW_ASSIGN(r.ReturnData, f.Bytes("ReturnData"));
  const codec::List* list = nullptr;
  TW_ASSIGN(list, f.List("EqOutputs"));
  for (const auto& e : *list) {
    auto b = e.AsBytes();
    if (!b) return rt::Wrap("EqOutputs", b.error());
    r.EqOutputs.push_back(**b);
  }
  TW_ASSIGN(list, f.List("Messages"));
  for (const auto& e : *list) {
    Fields m(e);
    SubmittedMessage msg;
    TW_ASSIGN(msg.MessageType, m.Uint("MessageType", 0xFF));
    TW_RETURN_IF_ERROR(m.Fixed("Recipient", msg.Recipient.bytes));
    TW_RETURN_IF_ERROR(m.Fixed("Value", msg.Value));
    TW_ASSIGN(msg.Data, m.Bytes("Data"));
    // Fields has no reader for booleans, so the raw value is fetched first and converted in a
    // second step. RunTime below is read the same way because it is signed.
    const Value* acc = nullptr;
    TW_ASSIGN(acc, m.Get("OnAcceptance"));
    TW_ASSIGN(msg.OnAcceptance, acc->AsBool());
    TW_RETURN_IF_ERROR(m.Fixed("SaltNonce", msg.SaltNonce));
    r.Messages.push_back(std::move(msg));
  }
  TW_ASSIGN(list, f.List("Events"));
  for (const auto& e : *list) {
    Fields ev(e);
    events::RawEvent raw;
    const codec::List* topics = nullptr;
    TW_ASSIGN(topics, ev.List("Topics"));
    // The loop below indexes four topics and copies 32 bytes for each, so both the count and each
    // size are checked before use.
    if (topics->size() != 4) return rt::Wrap("event topics", codec::ErrMalformed);
    for (size_t i = 0; i < 4; ++i) {
      auto t = (*topics)[i].AsBytes();
      if (!t) return rt::Wrap("event topic", t.error());
      if ((*t)->size() != 32) return rt::Wrap("event topic size", codec::ErrMalformed);
      std::memcpy(raw.Topics[i].data(), (*t)->data(), 32);
    }
    TW_ASSIGN(raw.Blob, ev.Bytes("Blob"));
    r.Events.push_back(std::move(raw));
  }
  TW_ASSIGN(list, f.List("StorageDeltas"));
  for (const auto& e : *list) {
    Fields d(e);
    dbcommon::StorageStateItem item;
    TW_RETURN_IF_ERROR(d.Fixed("Key", item.Key));
    TW_ASSIGN(item.Value, d.Bytes("Value"));
    r.StorageDeltas.push_back(std::move(item));
  }
  TW_ASSIGN(r.Stdout, f.Text("Stdout"));
  TW_ASSIGN(r.Stderr, f.Text("Stderr"));
  TW_RETURN_IF_ERROR(f.Fixed("StorageProof", r.StorageProof));
  const Value* rt_ = nullptr;
  TW_ASSIGN(rt_, f.Get("RunTime"));
  int64_t ns = 0;
  TW_ASSIGN(ns, rt_->AsInt());
  r.RunTime = std::chrono::nanoseconds(ns);
  const Value* call = nullptr;
  TW_ASSIGN(call, f.Get("NondetDisagreementCallNo"));
  // Null leaves the optional unset. Any other value must be an unsigned number that fits 32 bits:
  // 4000000000 passes, 4294967296 is out of range.
  if (!call->IsNull()) {
    TW_ASSIGN(r.NondetDisagreementCallNo, f.Uint("NondetDisagreementCallNo", 0xFFFFFFFFu));
  }
  return {};
}

#undef TW_ASSIGN

// Parses each entry before joining, so one malformed or non-object entry fails the whole save
// instead of producing a record that LogFromJson would refuse. An empty log gives "[]".
rt::Result<std::string> LogToJson(const std::vector<std::string>& log) {
  json::array arr;
  arr.reserve(log.size());
  for (const auto& entry : log) {
    boost::system::error_code ec;
    json::value v = json::parse(entry, ec);
    if (ec) return rt::New("vm log entry: " + ec.message());
    if (!v.is_object()) return rt::New("vm log entry is not an object");
    arr.push_back(std::move(v));
  }
  return json::serialize(arr);
}

// Splits the array back into one text per object by serializing each element again. Entries come
// back in the serializer's compact form, so one saved as {"a": 1} is read as {"a":1}.
rt::Result<std::vector<std::string>> LogFromJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return rt::New(ec.message());
  if (!v.is_array()) return rt::New("vm log is not an array");
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) return rt::New("vm log entry is not an object");
    out.push_back(json::serialize(e));
  }
  return out;
}

}  // namespace

// The tag takes byte 0 and the uid bytes 1 to 33, which fills the 34 bytes exactly.
std::array<uint8_t, 34> Key::Encode() const {
  std::array<uint8_t, 34> out{};
  out[0] = 'T';
  std::memcpy(out.data() + 1, uid.ToArray().data(), 33);
  return out;
}

// The uid takes bytes 2 to 34. Byte 35 is never assigned and keeps the zero from the initializer,
// which Owed checks for.
std::array<uint8_t, 36> OwedKey::Encode() const {
  std::array<uint8_t, 36> out{};
  out[0] = 'B';
  out[1] = 'T';
  std::memcpy(out.data() + 2, uid.ToArray().data(), 33);
  return out;
}

std::shared_ptr<RepositoryProvider> NewRepository(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db) {
  return std::make_shared<RepositoryProvider>(std::move(logger), std::move(db));
}

rt::Error RepositoryProvider::DeleteExecTrace(Writer& w, const TxUID& uid) { return w.Delete(Key{uid}.Encode()); }

rt::Error RepositoryProvider::SaveExecTrace(Writer& w, const TxUID& uid, VMResult& result) {
  std::vector<std::string> log = std::exchange(result.ZelkorLog, {});
  // The destructor gives the log back on each way out, including the early return when an entry is
  // not valid JSON. It refers to the local log, which is declared first and so is still alive when
  // it runs.
  struct Restore {
    VMResult& r;
    std::vector<std::string>& log;
    ~Restore() { r.ZelkorLog = std::move(log); }
  } restore{result, log};

  // Both parts go into the same buffer, result first. GetExecTrace relies on that order, since
  // nothing in the record marks where the log begins except the end of the first object.
  codec::Bytes out;
  codec::EncodeTo(EncodeResult(result), out);
  auto text = LogToJson(log);
  if (!text) return rt::Wrap("marshaling exec trace ZelkorLog", text.error());
  codec::EncodeTo(Value::Blob(kv::View(*text)), out);
  return w.Set(Key{uid}.Encode(), out);
}

rt::Error RepositoryProvider::MarkOwed(Writer& w, const TxUID& uid, uint64_t block) {
  std::array<uint8_t, 8> value{};
  // Fills from the last byte backwards, taking the low eight bits each time: block 258 becomes six
  // zero bytes, then 1, then 2.
  for (int i = 7; i >= 0; --i, block >>= 8) value[static_cast<size_t>(i)] = static_cast<uint8_t>(block);
  return w.Set(OwedKey{uid}.Encode(), value);
}

rt::Error RepositoryProvider::ClearOwed(Writer& w, const TxUID& uid) { return w.Delete(OwedKey{uid}.Encode()); }

rt::Result<std::vector<OwedTrace>> RepositoryProvider::Owed() const {
  // The upper bound is the prefix with its last letter raised by one, so the range covers the keys
  // that begin with "BT".
  auto it = db_->NewIter({.lower = "BT", .upper = "BU"});
  if (!it) return rt::Wrap("listing owed traces", it.error());
  std::vector<OwedTrace> out;
  for (; (*it)->Valid(); (*it)->Next()) {
    const auto key = (*it)->Key();
    const auto value = (*it)->Value();
    // Keys of another shape may share the prefix and are passed over, not reported as errors. The
    // length test comes first because key[35] may be read only once the key is known to have 36
    // bytes.
    if (key.size() != 36 || key[35] != 0 || value.size() != 8) continue;
    uint64_t block = 0;
    // Reverses MarkOwed: the bytes 1 and 2 at the end give 1 * 256 + 2 = 258.
    for (uint8_t b : value) block = block << 8 | b;
    out.push_back({dbcommon::TxUIDFromBytes(key.subspan(2, 33)), block});
  }
  if (auto err = (*it)->Close()) return rt::Wrap("listing owed traces", err);
  return out;
}

rt::Result<VMResult> RepositoryProvider::GetExecTrace(const TxUID& uid) const {
  auto stored = db_->Get(Key{uid}.Encode());
  if (!stored) return rt::Wrapf(stored.error(), "no execution trace, uid: {}", uid.String());
  // Closes the stored value on every return below. It is declared before the decoded parts, so
  // they are destroyed first, and the returned result holds its own copies.
  struct Release {
    kv::Value& v;
    ~Release() { (void)v.Close(); }
  } release{*stored};

  // Both Decode calls work on this one span: the first moves it past the result object, so the
  // second starts at the log. Swapping or skipping a call would misread the record.
  std::span<const uint8_t> in = stored->Data();
  auto first = codec::Decode(in);
  if (!first) return rt::Wrap("decoding exec trace", first.error());
  VMResult result;
  if (rt::Error err = DecodeResult(*first, result)) return rt::Wrap("decoding exec trace", err);
  auto second = codec::Decode(in);
  if (!second) return rt::Wrap("decoding exec trace ZelkorLog", second.error());
  auto bytes = second->AsBytes();
  if (!bytes) return rt::Wrap("decoding exec trace ZelkorLog", bytes.error());
  auto log = LogFromJson(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!log) return rt::Wrap("unmarshaling exec trace ZelkorLog", log.error());
  result.ZelkorLog = std::move(*log);
  return result;
}

}  // namespace tw::trace
