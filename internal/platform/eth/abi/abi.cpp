/*
 * Parses a contract's JSON ABI into an Abi and uses it to build call data, topic filters and
 * decoded logs and reverts. ParseJson computes each selector, event identifier and type list once,
 * so later calls go from a lookup straight to the codec. The three name indexes hold positions
 * into the entry vectors, so a copied Abi still resolves into its own entries. Names carry
 * overload suffixes for lookup, while signatures are hashed from the raw names. Lookups return
 * null when nothing matches; the functions that return a Result report failures as errors.
 */
#include "internal/platform/eth/abi/abi.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstring>

#include "internal/platform/eth/keccak.hpp"

namespace tw::eth::abi {

namespace json = boost::json;

namespace {

// Only canonical types go in, joined by commas without spaces, because this text is hashed: an
// address and a uint256 give "(address,uint256)", and no arguments give "()". Any other spelling
// would change selectors and event identifiers.
std::string TypeList(const std::vector<Argument>& args) {
  std::string out = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    out += args[i].type.Canonical();
  }
  return out + ")";
}

Selector SelectorOf(const std::string& sig) {
  auto h = Keccak256(sig);
  return {h[0], h[1], h[2], h[3]};
}

// Copies the types into a contiguous vector because the codec takes a span of Type, which cannot
// be viewed through a vector of Argument.
std::vector<Type> TypesOf(const std::vector<Argument>& args) {
  std::vector<Type> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(a.type);
  return out;
}

// A missing key and a value that is not a string both come back as an empty string, so callers
// treat the two alike.
std::string StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Declared ahead because ParseArgs and ParseArgType call each other: a tuple's components are
// themselves an argument list, nested to whatever depth the JSON has.
rt::Result<Type> ParseArgType(const json::object& o);

// A missing or null list counts as empty, but any other value that is not an array is an error.
// Order is kept, since both the signature and the encoding depend on it.
rt::Result<std::vector<Argument>> ParseArgs(const json::object& entry, std::string_view key) {
  std::vector<Argument> out;
  const json::value* v = entry.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return rt::Errorf("abi: {:?} is not a list", key);
  for (const auto& item : v->get_array()) {
    if (!item.is_object()) return rt::Errorf("abi: an entry of {:?} is not an object", key);
    const auto& o = item.get_object();
    auto t = ParseArgType(o);
    if (!t) return t.error();
    Argument a;
    a.name = StringField(o, "name");
    a.type = std::move(*t);
    // Anything but a JSON boolean leaves the argument non-indexed, the default of Argument.
    if (const json::value* ix = o.if_contains("indexed"); ix && ix->is_bool()) a.indexed = ix->get_bool();
    out.push_back(std::move(a));
  }
  return out;
}

rt::Result<Type> ParseArgType(const json::object& o) {
  std::string type = StringField(o, "type");
  std::vector<Type> comps;
  std::vector<std::string> names;
  // This is a prefix test, so "tuple", "tuple[]" and "tuple[2]" all read their components; the
  // array suffix stays in the string for ParseType.
  if (type.rfind("tuple", 0) == 0) {
    auto args = ParseArgs(o, "components");
    if (!args) return args.error();
    for (auto& a : *args) {
      // names and comps grow together, so position i in both describes the same component.
      names.push_back(a.name);
      comps.push_back(std::move(a.type));
    }
  }
  return ParseType(type, std::move(comps), std::move(names), StringField(o, "internalType"));
}

// The first of name, name0, name1, … that is not taken yet.
std::string ResolveName(const std::string& raw, const NameIndex& used) {
  std::string name = raw;
  // The index holds names already resolved, so a suffix can itself be taken. With "join" and
  // "join0" present, a further "join" tries both and becomes "join1".
  for (int i = 0; used.contains(name); ++i) name = raw + std::to_string(i);
  return name;
}

}  // namespace

// Built from rawName, as the suffix exists only in this index: the method found as "join0" must
// hash as "join()" to match the contract's selector.
std::string Method::Sig() const { return rawName + TypeList(inputs); }
std::string Event::Sig() const { return rawName + TypeList(inputs); }
std::string ErrorEntry::Sig() const { return rawName + TypeList(inputs); }

// The first bad entry fails the whole parse, so a caller gets either a complete Abi or an error.
// Repeated names are legal and are resolved in list order.
rt::Result<Abi> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return rt::Errorf("abi: parse json: {}", ec.message());
  if (!root.is_array()) return rt::New("abi: the ABI is not a list");
  Abi abi;
  for (const auto& item : root.get_array()) {
    if (!item.is_object()) return rt::New("abi: an ABI entry is not an object");
    const auto& o = item.get_object();
    const std::string kind = StringField(o, "type");
    const std::string raw = StringField(o, "name");
    // Read before the kind is looked at, so malformed inputs fail the parse for every kind of
    // entry, receive and fallback included.
    auto inputs = ParseArgs(o, "inputs");
    if (!inputs) return rt::Wrap(fmt::format("abi: entry {:?}", raw), inputs.error());
    // An entry without a type counts as a function, the default in the ABI's JSON format.
    if (kind == "function" || kind.empty()) {
      auto outputs = ParseArgs(o, "outputs");
      if (!outputs) return rt::Wrap(fmt::format("abi: entry {:?}", raw), outputs.error());
      Method m;
      m.rawName = raw;
      m.name = ResolveName(raw, abi.methodByName_);
      m.inputs = std::move(*inputs);
      m.outputs = std::move(*outputs);
      const std::string mut = StringField(o, "stateMutability");
      // An absent or unrecognised value falls through to nonpayable.
      m.mutability = mut == "view" ? Mutability::kView
                     : mut == "pure" ? Mutability::kPure
                     : mut == "payable" ? Mutability::kPayable
                                        : Mutability::kNonpayable;
      // Older ABIs mark read-only functions with "constant": true instead of stateMutability. The
      // flag counts only when stateMutability is absent or empty, so the newer field wins.
      if (mut.empty()) {
        if (const json::value* c = o.if_contains("constant"); c && c->is_bool() && c->get_bool()) {
          m.mutability = Mutability::kView;
        }
      }
      // Sig reads rawName and inputs, so both must be set before this point.
      m.selector = SelectorOf(m.Sig());
      m.inputTypes = TypesOf(m.inputs);
      m.outputTypes = TypesOf(m.outputs);
      // The size before the push is the position the method is about to take. The index entry
      // comes first because the push moves m, and its name with it.
      abi.methodByName_.emplace(m.name, abi.methods_.size());
      abi.methods_.push_back(std::move(m));
    } else if (kind == "event") {
      Event e;
      e.rawName = raw;
      e.name = ResolveName(raw, abi.eventByName_);
      e.inputs = std::move(*inputs);
      if (const json::value* a = o.if_contains("anonymous"); a && a->is_bool()) e.anonymous = a->get_bool();
      // Computed for anonymous events too, although EventTopics and UnpackLog leave the identifier
      // out for those.
      e.id.bytes = Keccak256(e.Sig());
      for (const auto& in : e.inputs) {
        // UnpackLog decodes a log's data against exactly this list, so it must keep the order of
        // the inputs.
        if (!in.indexed) e.dataTypes.push_back(in.type);
      }
      abi.eventByName_.emplace(e.name, abi.events_.size());
      abi.events_.push_back(std::move(e));
    } else if (kind == "error") {
      ErrorEntry e;
      e.rawName = raw;
      e.name = ResolveName(raw, abi.errorByName_);
      e.inputs = std::move(*inputs);
      e.selector = SelectorOf(e.Sig());
      e.inputTypes = TypesOf(e.inputs);
      abi.errorByName_.emplace(e.name, abi.errors_.size());
      abi.errors_.push_back(std::move(e));
    } else if (kind == "constructor") {
      // A constructor has no selector or name here, only inputs; a second such entry replaces the
      // first.
      abi.constructor_ = std::move(*inputs);
    } else if (kind == "receive") {
      abi.receive_ = true;
    } else if (kind == "fallback") {
      abi.fallback_ = true;
    } else {
      return rt::Errorf("abi: unknown entry type {:?}", kind);
    }
  }
  return abi;
}

namespace {

// The result points into the given vector, so it must not outlive the Abi that owns it.
template <class T>
const T* ByName(const NameIndex& index, const std::vector<T>& items, std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &items[it->second];
}

// Compares only the first four bytes, so whole call data or revert data can be passed in. Shorter
// data matches nothing, and of two entries with the same selector the earlier one wins.
template <class T>
const T* BySelector(const std::vector<T>& items, std::span<const uint8_t> data) {
  if (data.size() < 4) return nullptr;
  for (const auto& item : items) {
    if (std::memcmp(item.selector.data(), data.data(), 4) == 0) return &item;
  }
  return nullptr;
}

}  // namespace

const Method* Abi::FindMethod(std::string_view name) const { return ByName(methodByName_, methods_, name); }
const Method* Abi::MethodBySelector(std::span<const uint8_t> data) const { return BySelector(methods_, data); }
const Event* Abi::FindEvent(std::string_view name) const { return ByName(eventByName_, events_, name); }
const ErrorEntry* Abi::FindError(std::string_view name) const { return ByName(errorByName_, errors_, name); }
const ErrorEntry* Abi::ErrorBySelector(std::span<const uint8_t> data) const { return BySelector(errors_, data); }

const Event* Abi::EventById(const eth::Hash& id) const {
  for (const auto& e : events_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// The name is the resolved one, so an overload is picked by its suffix, as in "join1". Offsets
// inside the arguments count from the end of the selector, as the ABI requires, because the
// encoder measures them from its own start and not from the start of out.
rt::Result<Bytes> Abi::Pack(std::string_view name, std::span<const Value> args) const {
  const Method* m = FindMethod(name);
  if (!m) return rt::Errorf("abi: method {:?} not found", name);
  Bytes out(m->selector.begin(), m->selector.end());
  if (auto err = EncodeInto(m->inputTypes, args, out)) {
    return rt::Wrap(fmt::format("abi: pack {}", m->name), err);
  }
  return out;
}

// Takes the returned bytes as they are: return data has no selector in front.
rt::Result<List> Abi::Unpack(std::string_view name, std::span<const uint8_t> data) const {
  const Method* m = FindMethod(name);
  if (!m) return rt::Errorf("abi: method {:?} not found", name);
  return Decode(m->outputTypes, data);
}

rt::Result<eth::Hash> Topic(const Type& type, const Value& value) {
  // Get yields a pointer that is dereferenced below without a test, so the value's shape must
  // match the type by then.
  TW_RETURN_IF_ERROR(CheckValue(type, value));
  eth::Hash h;
  switch (type.kind) {
    // The raw contents are hashed, without the length word or padding that the ordinary encoding
    // adds.
    case Kind::kBytes: h.bytes = Keccak256(*value.Get<Bytes>()); return h;
    case Kind::kString: h.bytes = Keccak256(*value.Get<std::string>()); return h;
    case Kind::kSlice:
    case Kind::kArray:
    case Kind::kTuple:
      return rt::Errorf("abi: unsupported indexed type {}", type.Canonical());
    default: break;
  }
  std::span<const Type> types(&type, 1);
  std::span<const Value> values(&value, 1);
  auto enc = Encode(types, values);
  if (!enc) return enc.error();
  // Just the one-word types get here (integers, address, bool and fixed bytes), so the encoding is
  // exactly 32 bytes long.
  std::memcpy(h.bytes.data(), enc->data(), 32);
  return h;
}

rt::Result<std::vector<std::vector<eth::Hash>>> EventTopics(
    const Event& event, std::span<const std::vector<Value>> rules) {
  std::vector<std::vector<eth::Hash>> out;
  // An anonymous event emits no identifier, so its first indexed argument takes the first
  // position.
  if (!event.anonymous) out.push_back({event.id});
  size_t rule = 0;
  for (const auto& in : event.inputs) {
    if (!in.indexed) continue;
    std::vector<eth::Hash> position;
    // Arguments past the last rule list get an empty position, meaning any value. For a named
    // event with two indexed arguments, the rules {{}, {a}} give three positions: the identifier,
    // an empty one and a.
    if (rule < rules.size()) {
      for (const auto& v : rules[rule]) {
        auto t = Topic(in.type, v);
        if (!t) return t.error();
        position.push_back(*t);
      }
    }
    ++rule;
    out.push_back(std::move(position));
  }
  // By now rule equals the number of indexed arguments, so surplus lists are refused rather than
  // dropped, even when they are empty.
  if (rules.size() > rule) {
    return rt::Errorf("abi: {} rule lists given for {} indexed arguments", rules.size(), rule);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

rt::Result<List> UnpackLog(const Event& event, std::span<const eth::Hash> topics,
                           std::span<const uint8_t> data) {
  if (!event.anonymous) {
    if (topics.empty()) return rt::Error(ErrNoEventSignature);
    if (topics[0] != event.id) return rt::Error(ErrEventSignatureMismatch);
    // With the identifier gone, topics line up one to one with the indexed arguments, as they
    // already do for an anonymous event.
    topics = topics.subspan(1);
  }
  size_t indexed = 0;
  for (const auto& in : event.inputs) indexed += in.indexed ? 1 : 0;
  // Must come before the loop below, which reads topics[ti++] without a bounds check.
  if (topics.size() != indexed) return rt::Error(ErrTopicCountMismatch);

  List dataValues;
  // Empty data is not an error: dataValues stays empty and each non-indexed argument gets its zero
  // value below.
  if (!data.empty()) {
    auto d = Decode(event.dataTypes, data);
    if (!d) return d.error();
    dataValues = std::move(*d);
  }
  List out;
  out.reserve(event.inputs.size());
  // Two cursors, because the arguments are interleaved in ABI order while the data values and the
  // topics each form a sequence of their own.
  size_t di = 0, ti = 0;
  for (const auto& in : event.inputs) {
    if (!in.indexed) {
      out.push_back(di < dataValues.size() ? std::move(dataValues[di]) : ZeroValue(in.type));
      ++di;
      continue;
    }
    const eth::Hash& topic = topics[ti++];
    switch (in.type.kind) {
      case Kind::kBytes:
      case Kind::kString:
      case Kind::kSlice:
      case Kind::kArray:
      case Kind::kTuple:
        // Only the hash of the value is in the log.
        out.push_back(Value::Hash(topic));
        break;
      default: {
        std::span<const Type> t(&in.type, 1);
        // A one-word topic has the same layout as an encoded static value, so the codec's range
        // and padding checks apply to it as well.
        auto v = Decode(t, topic.bytes);
        if (!v) return v.error();
        out.push_back(std::move((*v)[0]));
      }
    }
  }
  return out;
}

rt::Result<Revert> DecodeRevert(const Abi* abi, std::span<const uint8_t> data) {
  if (data.size() < 4) return rt::Errorf("abi: revert data of {} bytes has no selector", data.size());
  Revert r;
  auto body = data.subspan(4);
  // The two built-in forms are tried before the ABI, so they decode even when abi is null, and a
  // custom error with the same selector cannot shadow them.
  if (std::memcmp(data.data(), kErrorStringSelector.data(), 4) == 0) {
    static const Type kString = *ParseType("string");
    auto v = Decode(std::span(&kString, 1), body);
    if (!v) return rt::Wrap("abi: decode Error(string)", v.error());
    r.name = "Error";
    // Read before args takes over the decoded list on the next line.
    r.reason = AsString((*v)[0]);
    r.args = std::move(*v);
    return r;
  }
  if (std::memcmp(data.data(), kPanicSelector.data(), 4) == 0) {
    static const Type kUint = *ParseType("uint256");
    auto v = Decode(std::span(&kUint, 1), body);
    if (!v) return rt::Wrap("abi: decode Panic(uint256)", v.error());
    r.name = "Panic";
    // w refers into the decoded list, so the check has to finish before that list is moved into
    // args.
    const Word& w = (*v)[0].Get<Int>()->word;
    bool small = true;
    // The word is big-endian, so it fits in 64 bits exactly when its first 24 bytes are zero. Code
    // 0x11 gives panicCode 17; a larger one leaves panicCode unset and is still found in args.
    for (int i = 0; i < 24; ++i) small = small && w[i] == 0;
    if (small) r.panicCode = AsUint64((*v)[0]);
    r.args = std::move(*v);
    return r;
  }
  const ErrorEntry* e = abi ? abi->ErrorBySelector(data) : nullptr;
  if (!e) return rt::Errorf("abi: unknown error selector {}", HexEncode0x(data.subspan(0, 4)));
  auto v = Decode(e->inputTypes, body);
  if (!v) return rt::Wrap(fmt::format("abi: decode {}", e->name), v.error());
  r.name = e->name;
  // Borrowed from the caller's Abi, so the Revert must not be used for its error entry after that
  // Abi is gone.
  r.error = e;
  r.args = std::move(*v);
  return r;
}

}  // namespace tw::eth::abi
