/*
 * Exercises a channel with no buffer, where a send succeeds only when a receiver takes the item.
 * The tests cover the plain handoff, a send abandoned by its context, a Select that races a send
 * against another case, closing under senders, and many threads at once. The Select races are
 * repeated for many rounds to vary the timing, and threads are joined before their final counts
 * are checked.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/rt/chan.hpp"

namespace tw::rt {
namespace {

using namespace std::chrono_literals;

// Waits (with a deadline) until cond holds.
template <class F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  // One last look covers a condition that became true between the final check and the deadline.
  return cond();
}

TEST(UnbufferedChanTest, SendCompletesOnlyOnceTaken) {
  Chan<int> ch(kUnbuffered);
  EXPECT_TRUE(ch.Unbuffered());
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.TryRecv());

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(Context::Background(), 7));
    sent = true;
  });
  // Until a receiver takes the item the sender stays blocked; TryRecv takes an offered item.
  std::optional<int> got;
  // The condition stores the item as a side effect. Eventually stops at the first success, so a
  // later empty TryRecv can't overwrite it.
  ASSERT_TRUE(Eventually([&] { return (got = ch.TryRecv()).has_value(); }));
  EXPECT_EQ(*got, 7);
  // The sender sets its flag after Send returns, which may be later than the moment the item
  // arrives here, so the join must come before the check.
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(UnbufferedChanTest, SendWithoutReceiverEndsWithContextAndIsNotDelivered) {
  Chan<int> ch(kUnbuffered);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(Is(ch.Send(ctx, 1), ErrDeadlineExceeded));
  EXPECT_FALSE(ch.TryRecv());  // the withdrawn item is gone
}

TEST(UnbufferedChanTest, SelectSendAgainstDoneCaseReportsTheTruth) {
  // Whichever case Select reports, the item was delivered exactly when it reports the send.
  for (int round = 0; round < 200; ++round) {
    Chan<int> ch(kUnbuffered);
    auto [other, cancel] = WithCancel(Context::Background());
    std::atomic<int> received{0};
    auto [rctx, rcancel] = WithCancel(Context::Background());
    // The receiver waits under a context of its own, so it can be released when the done case wins
    // and no item ever comes.
    std::thread receiver([&, c = ch, rctx = rctx] {
      if (c.Recv(rctx)) received++;
    });
    std::thread canceller([&, cancel = cancel] { cancel(); });
    // The result is the index of the case that won: 0 for the send, 1 for the done case.
    auto which = Select(Context::Background(), SendCase(ch, round), DoneCase(other));
    canceller.join();
    rcancel();
    receiver.join();
    ASSERT_TRUE(which);
    EXPECT_EQ(received.load(), *which == 0 ? 1 : 0) << "round " << round;
  }
}

TEST(UnbufferedChanTest, SelectWithRecvCaseNeverDoesBoth) {
  // A Select offering on `out` while receiving on `in`: never both the send and the receive.
  for (int round = 0; round < 200; ++round) {
    Chan<int> out(kUnbuffered);
    Chan<int> in(1);
    std::atomic<int> taken{0};
    auto [tctx, tcancel] = WithCancel(Context::Background());
    std::thread taker([&, c = out, tctx = tctx] {
      if (c.Recv(tctx)) taken++;
    });
    // A buffer of one lets this TrySend succeed with no receiver waiting, so the item stays in the
    // channel if Select picks the send.
    std::thread feeder([c = in] { c.TrySend(1); });
    std::optional<int> v;
    auto which = Select(Context::Background(), SendCase(out, 5), RecvCase(in, v));
    feeder.join();
    tcancel();
    taker.join();
    ASSERT_TRUE(which);
    if (*which == 0) {
      EXPECT_EQ(taken.load(), 1);
      EXPECT_EQ(in.Len(), 1u);  // the receive did not happen
    } else {
      EXPECT_EQ(taken.load(), 0);
      EXPECT_EQ(v, 1);
    }
  }
}

TEST(UnbufferedChanTest, CloseRefusesWaitingSenders) {
  Chan<int> ch(kUnbuffered);
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, c = ch] {
      if (Is(c.Send(Context::Background(), 1), ErrClosed)) refused++;
    });
  }
  // Some senders may already be blocked and others may not have started; with no receiver, both
  // kinds must get ErrClosed.
  ch.Close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 3);
  EXPECT_TRUE(Is(ch.Recv(Context::Background()).error(), ErrClosed));
}

TEST(UnbufferedChanTest, ManySendersManyReceiversEachItemOnce) {
  Chan<int> ch(kUnbuffered);
  constexpr int kSenders = 4, kPer = 300;
  std::mutex mu;
  std::multiset<int> got;
  std::atomic<int> delivered{0};
  std::vector<std::thread> ts;
  for (int s = 0; s < kSenders; ++s) {
    ts.emplace_back([&, s, c = ch] {
      for (int i = 0; i < kPer; ++i) {
        // Each value is unique: sender 2 at step 5 sends 2 * 300 + 5 = 605, and together the four
        // senders cover 0 to 1199 once.
        ASSERT_FALSE(c.Send(Context::Background(), s * kPer + i));
        delivered++;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    ts.emplace_back([&, c = ch] {
      for (;;) {
        auto v = c.Recv(Context::Background());
        if (!v) return;
        std::lock_guard lock(mu);
        got.insert(*v);
      }
    });
  }
  // Closing refuses waiting senders, so it must follow the last delivery. It is also what ends the
  // receivers' loops, as their context is never cancelled.
  ASSERT_TRUE(Eventually([&] { return delivered.load() == kSenders * kPer; }));
  ch.Close();
  for (auto& t : ts) t.join();
  ASSERT_EQ(got.size(), size_t(kSenders * kPer));
  for (int i = 0; i < kSenders * kPer; ++i) EXPECT_EQ(got.count(i), 1u);
}

}  // namespace
}  // namespace tw::rt
