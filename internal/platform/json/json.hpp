#pragma once

// Boost.JSON for the few units that read or write JSON. Heavy: include only in .cpp files.
// The library's one compiled unit is json.cpp of this folder (target tw_json).

#include <boost/json.hpp>
