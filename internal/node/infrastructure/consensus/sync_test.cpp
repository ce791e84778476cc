#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
