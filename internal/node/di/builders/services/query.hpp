#pragma once

// The query service's view of the engine's transaction helpers (query.cpp), on its own so that
// what a trace replay takes from a chain record can be tested without a container.

#include <memory>

namespace tw::services::tarnwell {
class Engine;
}

namespace tw::builders {

// Call-data decoding and the replay input of a chain record's last round, leader public data
// or the leader's time-out included.
std::shared_ptr<services::tarnwell::Engine> NewQueryEngine();

}  // namespace tw::builders
