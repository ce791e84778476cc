/*
 * Pins the texts and identity of the shared marker errors, and checks that a closed channel's
 * error matches ErrChannelClosed.
 */
#include "internal/shared/errors.hpp"

#include <gtest/gtest.h>

namespace tw::shared {
namespace {

TEST(SharedErrorsTest, MarkersKeepTheirTextsAndIdentity) {
  EXPECT_EQ(ErrNotImplemented.Message(), "not implemented");
  EXPECT_EQ(ErrChannelClosed.Message(), "channel closed");
  rt::Error err = NewErrUnreachable("round is nil");
  EXPECT_EQ(err.Message(), "round is nil: unreachable");
  // The marker must still be found two wraps down, under "handle" and "round is nil".
  EXPECT_TRUE(rt::Is(rt::Wrap("handle", err), ErrUnreachable));
  EXPECT_FALSE(rt::Is(err, ErrNotImplemented));
}

TEST(SharedErrorsTest, ClosedChannelIsErrChannelClosed) {
  rt::Chan<int> ch(1);
  ch.Close();
  auto r = ch.Recv(rt::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrChannelClosed));
}

}  // namespace
}  // namespace tw::shared
