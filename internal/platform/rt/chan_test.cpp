/*
 * Checks buffered channels and Select from one thread and from several: order, bounds, closing,
 * timeouts and wake-ups. Blocking calls run against helper threads that sleep briefly so the other
 * side is probably waiting already, but the expected results hold in either order. Send returns an
 * Error that is false on success, so EXPECT_FALSE around it means the item was queued.
 */
#include "internal/platform/rt/chan.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::rt {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BoundedTrySendAndFifo) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(*ch.TryRecv(), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_FALSE(ch.TryRecv());
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<int> ch(4);
  ch.TrySend(1);
  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.TrySend(2));
  // Send reports why it was refused, where TrySend gives only false. The item queued before Close
  // is still delivered below, and ErrClosed follows once the queue is empty.
  EXPECT_TRUE(Is(ch.Send(Context::Background(), 2), ErrClosed));
  auto v = ch.Recv(Context::Background());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  EXPECT_TRUE(Is(ch.Recv(Context::Background()).error(), ErrClosed));
}

TEST(ChanTest, SendWaitsForRoomAndHonoursContext) {
  Chan<int> ch(1);
  ch.TrySend(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Nothing reads yet, so the full queue makes Send wait until the deadline. The 2 must not be
  // left behind: the final TryRecv expects 3 right after the reader has removed 1.
  EXPECT_TRUE(Is(ch.Send(ctx, 2), ErrDeadlineExceeded));

  std::thread reader([&] {
    std::this_thread::sleep_for(5ms);
    ch.TryRecv();
  });
  EXPECT_FALSE(ch.Send(Context::Background(), 3));
  reader.join();
  EXPECT_EQ(*ch.TryRecv(), 3);
}

TEST(ChanTest, CloseWakesBlockedReceivers) {
  Chan<int> ch(1);
  std::vector<std::thread> readers;
  std::atomic<int> closed{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      if (Is(ch.Recv(Context::Background()).Err(), ErrClosed)) closed++;
    });
  }
  std::this_thread::sleep_for(5ms);
  // Close has to wake every waiting reader. If it woke just one, the others would stay blocked and
  // join would hang.
  ch.Close();
  for (auto& t : readers) t.join();
  EXPECT_EQ(closed.load(), 4);
}

TEST(ChanTest, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p) {
    ts.emplace_back([&, p] {
      // Producer p sends p * 2000 to p * 2000 + 1999, so together the four send each number from 0
      // to 7999 once. Eight slots for 8000 items make senders wait often.
      for (int i = 0; i < kPer; ++i) ASSERT_FALSE(ch.Send(Context::Background(), p * kPer + i));
    });
  }
  std::atomic<int> received{0};
  for (int c = 0; c < 3; ++c) {
    ts.emplace_back([&] {
      while (true) {
        auto v = ch.Recv(Context::Background());
        if (!v) return;
        sum += *v;
        // Exactly one consumer sees the count reach 8000. By then every item has been queued and
        // taken, so closing refuses no send and only releases the consumers still waiting.
        if (++received == 4 * kPer) ch.Close();
      }
    });
  }
  for (auto& t : ts) t.join();
  long n = 4 * kPer;
  // 8000 * 7999 / 2 = 31996000; a single lost or repeated item, other than 0, changes the sum.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(ChanTest, ErrorsTravelAsValues) {
  Chan<Error> errs(2);
  errs.TrySend(New("boom"));
  errs.TrySend(Error{});
  auto first = errs.Recv(Context::Background());
  ASSERT_TRUE(first) << "a received error is a value";
  EXPECT_EQ(first->Message(), "boom");
  auto second = errs.Recv(Context::Background());
  ASSERT_TRUE(second);
  // An empty Error is also a legitimate item: the Result holds a value, and that value is false.
  EXPECT_FALSE(*second);
  errs.Close();
  EXPECT_TRUE(Is(errs.Recv(Context::Background()).error(), ErrClosed));
}

TEST(SelectTest, PicksTheReadyCase) {
  Chan<int> a(1), b(1);
  b.TrySend(9);
  std::optional<int> va, vb;
  auto which = Select(Context::Background(), RecvCase(a, va), RecvCase(b, vb));
  ASSERT_TRUE(which);
  EXPECT_EQ(*which, 1u);
  EXPECT_EQ(vb, 9);
  EXPECT_FALSE(va);
}

TEST(SelectTest, WakesWhenAnotherTaskSends) {
  Chan<std::string> a(1), b(1);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    a.TrySend("hello");
  });
  std::optional<std::string> va, vb;
  auto which = Select(Context::Background(), RecvCase(a, va), RecvCase(b, vb));
  // Joined before the assertions, because ASSERT_TRUE returns on failure and destroying a joinable
  // std::thread ends the program.
  t.join();
  ASSERT_TRUE(which);
  EXPECT_EQ(*which, 0u);
  EXPECT_EQ(va, "hello");
}

TEST(SelectTest, ClosedChannelIsReadyWithNoValue) {
  Chan<int> a(1);
  a.Close();
  // Starts with a value to show that Select clears it; an empty output is how a receive case tells
  // closed from received.
  std::optional<int> v = 5;
  auto which = Select(Context::Background(), RecvCase(a, v));
  ASSERT_TRUE(which);
  EXPECT_FALSE(v);
}

TEST(SelectTest, ContextEndsTheWait) {
  Chan<int> a(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  std::optional<int> v;
  auto which = Select(ctx, RecvCase(a, v));
  ASSERT_FALSE(which);
  EXPECT_TRUE(Is(which.error(), ErrDeadlineExceeded));
}

TEST(SelectTest, DoneAndSendCases) {
  Chan<int> full(1);
  full.TrySend(0);
  Chan<int> room(1);
  auto [other, cancel] = WithCancel(Context::Background());
  cancel();
  // The full channel makes case 0 unready, so the ended context is chosen and the 1 is not queued.
  auto which = Select(Context::Background(), SendCase(full, 1), DoneCase(other));
  ASSERT_TRUE(which);
  EXPECT_EQ(*which, 1u);
  which = Select(Context::Background(), SendCase(room, 2));
  ASSERT_TRUE(which);
  EXPECT_EQ(*room.TryRecv(), 2);
  room.Close();
  // A closed channel turns a send case into a failure of the whole Select, whereas a receive case
  // on one still returns its index.
  EXPECT_TRUE(Is(Select(Context::Background(), SendCase(room, 3)).error(), ErrClosed));
  EXPECT_FALSE(TrySelect(SendCase(full, 4)));
}

}  // namespace
}  // namespace tw::rt
