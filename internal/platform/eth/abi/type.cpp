/*
 * Turns ABI type text into a tree of Type nodes and answers the layout questions asked of it.
 * ParseType peels array brackets from the right and recurses until ParseBase handles the
 * elementary name or tuple. Canonical, IsDynamic and HeadSize then walk the same tree through elem
 * and components, so they need a node whose elem is set when it is an array or slice.
 */
#include "internal/platform/eth/abi/type.hpp"

#include <charconv>

namespace tw::eth::abi {

namespace {

// No ABI the node meets has fixed arrays near this size; the bound keeps head sizes small.
constexpr uint32_t kMaxFixedArray = 1u << 16;

// Returns 0 for an absent suffix and leaves its meaning to the caller. Written zeros cannot be
// confused with that, because text starting with 0 is refused.
rt::Result<uint32_t> ParseSuffix(std::string_view digits, std::string_view whole) {
  if (digits.empty()) return 0u;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check catches trailing characters, as in "8x", where from_chars stops early yet
  // reports success; ec covers text without digits and numbers too large for 32 bits.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits[0] == '0') {
    return rt::Errorf("abi: invalid type {:?}", whole);
  }
  return n;
}

rt::Result<Type> ParseBase(std::string_view text, std::vector<Type> components,
                           std::vector<std::string> names) {
  Type t;
  auto with = [&](std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; };
  // Exact names are tested before prefixes, otherwise "bytes" would reach the bytesN branch and be
  // refused for lacking a length.
  if (text == "address") {
    t.kind = Kind::kAddress;
    t.size = 20;
  } else if (text == "bool") {
    t.kind = Kind::kBool;
    t.size = 1;
  } else if (text == "string") {
    t.kind = Kind::kString;
    t.size = 0;
  } else if (text == "bytes") {
    t.kind = Kind::kBytes;
    t.size = 0;
  } else if (text == "tuple") {
    t.kind = Kind::kTuple;
    t.size = 0;
    // Keeps names and components the same length so one index serves both; absent names become
    // empty strings.
    if (names.size() != components.size()) names.resize(components.size());
    t.components = std::move(components);
    t.names = std::move(names);
  } else if (with("bytes")) {
    auto n = ParseSuffix(text.substr(5), text);
    if (!n) return n.error();
    if (*n == 0 || *n > 32) return rt::Errorf("abi: invalid type {:?}", text);
    t.kind = Kind::kFixedBytes;
    t.size = *n;
  } else if (with("uint") || with("int")) {
    const bool isUnsigned = with("uint");
    auto n = ParseSuffix(text.substr(isUnsigned ? 4 : 3), text);
    if (!n) return n.error();
    // A bare "uint" or "int" means 256 bits, so it ends up identical to the explicit spelling.
    uint32_t bits = *n == 0 ? 256 : *n;
    if (bits % 8 != 0 || bits > 256) return rt::Errorf("abi: invalid type {:?}", text);
    t.kind = isUnsigned ? Kind::kUint : Kind::kInt;
    t.size = bits;
  } else {
    return rt::Errorf("abi: unsupported type {:?}", text);
  }
  return t;
}

}  // namespace

// The last bracket pair is the outermost type: "tuple[2][]" gives a slice whose elem is an array
// of 2 tuples. Components and names travel down to the base, while internalType stays on the
// outermost node.
rt::Result<Type> ParseType(std::string_view text, std::vector<Type> components,
                           std::vector<std::string> names, std::string internalType) {
  if (text.empty()) return rt::New("abi: empty type");
  if (text.back() != ']') {
    auto base = ParseBase(text, std::move(components), std::move(names));
    if (base) base->internalType = std::move(internalType);
    return base;
  }
  auto open = text.rfind('[');
  if (open == std::string_view::npos) return rt::Errorf("abi: invalid type {:?}", text);
  auto inner = ParseType(text.substr(0, open), std::move(components), std::move(names));
  if (!inner) return inner.error();
  // Text between the brackets: for "uint8[3]", open is 5 and the size 8, leaving one character.
  // The final ']' ensures that open is at most size - 2, so the subtraction cannot wrap.
  std::string_view count = text.substr(open + 1, text.size() - open - 2);
  Type t;
  t.internalType = std::move(internalType);
  // The element is shared and const, so copies of a Type point to the same subtree.
  t.elem = std::make_shared<const Type>(std::move(*inner));
  if (count.empty()) {
    t.kind = Kind::kSlice;
    t.size = 0;
  } else {
    auto n = ParseSuffix(count, text);
    // The bound is inclusive: 65536 elements are accepted and 65537 are not.
    if (!n || *n == 0 || *n > kMaxFixedArray) return rt::Errorf("abi: invalid type {:?}", text);
    t.kind = Kind::kArray;
    t.size = *n;
  }
  return t;
}

// Component names and internalType are left out, so types differing just in those give the same
// text.
std::string Type::Canonical() const {
  switch (kind) {
    case Kind::kUint: return "uint" + std::to_string(size);
    case Kind::kInt: return "int" + std::to_string(size);
    case Kind::kAddress: return "address";
    case Kind::kBool: return "bool";
    case Kind::kFixedBytes: return "bytes" + std::to_string(size);
    case Kind::kBytes: return "bytes";
    case Kind::kString: return "string";
    case Kind::kSlice: return elem->Canonical() + "[]";
    case Kind::kArray: return elem->Canonical() + "[" + std::to_string(size) + "]";
    case Kind::kTuple: {
      std::string out = "(";
      for (size_t i = 0; i < components.size(); ++i) {
        if (i) out += ',';
        out += components[i].Canonical();
      }
      return out + ")";
    }
  }
  return {};
}

// A tuple without components is static, and its head size is 0.
bool Type::IsDynamic() const {
  switch (kind) {
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kSlice: return true;
    case Kind::kArray: return elem->IsDynamic();
    case Kind::kTuple:
      for (const auto& c : components) {
        if (c.IsDynamic()) return true;
      }
      return false;
    default: return false;
  }
}

size_t Type::HeadSize() const {
  // Must come first: string[2] would otherwise count 2 * 32 bytes instead of the one offset word
  // it takes.
  if (IsDynamic()) return 32;
  if (kind == Kind::kArray) return size * elem->HeadSize();
  if (kind == Kind::kTuple) {
    size_t total = 0;
    for (const auto& c : components) total += c.HeadSize();
    return total;
  }
  return 32;
}

}  // namespace tw::eth::abi
