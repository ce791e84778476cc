#pragma once

// Package-wide marker errors. Callers test with rt::Is, never by text.

#include <string_view>

#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::shared {

// An operation a component does not support; callers test for it and fall back.
inline const rt::Sentinel ErrNotImplemented{"not implemented"};
// An internal invariant was broken ("round is nil: unreachable").
inline const rt::Sentinel ErrUnreachable{"unreachable"};
// A queue the caller was reading was closed. The same marker as the channels' own
// rt::ErrClosed, so a closed rt::Chan is recognised under either name.
inline const rt::Sentinel& ErrChannelClosed = rt::ErrClosed;

// ErrUnreachable wrapped with the text as context.
inline rt::Error NewErrUnreachable(std::string_view text) { return rt::Wrap(text, ErrUnreachable); }

}  // namespace tw::shared
