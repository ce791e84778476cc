#pragma once

// Log-field forms shared by the manager's units.

#include <string>

#include "internal/node/infrastructure/transact/fees.hpp"

namespace tw::transact::detail {

inline std::string WeiText(const Wei& v) { return v ? v->str() : std::string("<nil>"); }
inline bool Positive(const Wei& v) { return v && *v > 0; }
inline Wei ToWei(const eth::U256& v) { return eth::BigInt(v); }

}  // namespace tw::transact::detail
