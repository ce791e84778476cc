#pragma once

// The eth package's reference vectors, shared by its tests.

#include "test/vectors/vectors.hpp"

namespace tw::eth {

// test/vectors/eth.json, loaded once.
inline const boost::json::value& V() { return testing::LoadVectors("eth.json"); }

}  // namespace tw::eth
