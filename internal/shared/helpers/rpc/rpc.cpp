/*
 * Tells whether an error matches ErrTransient, also when wrapped or joined.
 */
#include "internal/shared/helpers/rpc/rpc.hpp"

namespace tw::rpc {

bool IsTransient(const rt::Error& err) { return rt::Is(err, ErrTransient); }

}  // namespace tw::rpc
