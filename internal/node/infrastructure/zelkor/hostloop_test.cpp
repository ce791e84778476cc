/*
 * Tests the host loop from the execution's side of a socketpair. Calls are written as hex text put
 * together by small helpers, and HostLoopRun runs HostLoop in the background against a scripted
 * node, a fake clock and a capturing logger. Most tests go through a table: send bytes, compare
 * the reply bytes, let the loop end, then look at the error and the Runner. The Runner is
 * inspected after the loop has ended, because until then the loop may still be writing to it.
 */
#include "internal/node/infrastructure/zelkor/hostloop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/platform/http/socket.hpp"
#include "internal/platform/procstat/procstat.hpp"
#include "test/support/support.hpp"

namespace tw::zelkor {
namespace {

using namespace std::chrono_literals;
namespace cd = zelkorcalldata;

std::string Hex(std::span<const uint8_t> b) { return eth::HexEncode(b); }
// Drops spaces first, so the tables can set the fields of a call apart. The text must be valid
// hex, as the decoded value is used unchecked.
std::vector<uint8_t> Bytes(std::string_view hex) {
  std::string clean;
  for (char c : hex) {
    if (c != ' ') clean += c;
  }
  return *eth::HexDecode(clean);
}

// Least significant byte first, as the loop reads it: 7 becomes "07000000".
std::string U32(uint32_t v) { return Hex(std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
// A slice as it goes over the wire, length and then bytes: the single byte 09 becomes
// "0100000009".
std::string Slice(std::span<const uint8_t> b) { return U32(static_cast<uint32_t>(b.size())) + Hex(b); }
std::string SliceText(std::string_view s) {
  return Slice(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Two hex digits make a byte, so these are a 20-byte address and a 32-byte slot.
const std::string kAddr = std::string(40, '1');
const std::string kSlot = std::string(64, '2');

// A node interface that answers from the test's script.
class FakeNode final : public NodeInterface {
 public:
  // Stays without an error unless a test sets one, and then each storage read fails with it.
  rt::Error storageErr;
  int storageReads = 0;

  // Echoes the calldata with EE added, so a reply of 01ee shows that the argument 01 arrived and
  // that the node's answer came back.
  rt::Result<std::vector<uint8_t>> CallEth(const rt::Context&, const eth::Address&, std::span<const uint8_t> calldata) override {
    std::vector<uint8_t> out(calldata.begin(), calldata.end());
    out.push_back(0xEE);
    return out;
  }
  // The two low bytes differ, which makes the byte order of the reply visible.
  rt::Result<eth::U256> GetBalance(const rt::Context&, const eth::Address&) override { return eth::U256(0x0102); }
  rt::Error StorageRead(const rt::Context&, StorageType, const eth::Address&, const eth::Hash&, uint32_t,
                        std::span<uint8_t> buffer) override {
    // Counted before the error check, so failing reads count too.
    ++storageReads;
    if (storageErr) return storageErr;
    std::fill(buffer.begin(), buffer.end(), 0x5A);
    return {};
  }
};

// Hands out one connection, then fails like a closed listener.
class OneConnListener final : public netwrapper::Listener {
 public:
  explicit OneConnListener(std::unique_ptr<netwrapper::Conn> c) : conn_(std::move(c)) {}
  rt::Result<std::unique_ptr<netwrapper::Conn>> Accept() override {
    if (!conn_) return rt::Error(http::ErrNetClosed);
    // Moving the pointer out leaves conn_ null, so the second Accept takes the error branch.
    // Without that a loop that refused its connection would never end.
    return std::move(conn_);
  }
  std::string Addr() const override { return "socketpair"; }
  rt::Error Close() override { return {}; }

 private:
  std::unique_ptr<netwrapper::Conn> conn_;
};

// What a case can vary. The defaults describe a validator with no leader outputs, unlimited
// receipts and plenty of time.
struct LoopSetup {
  bool leader = false;
  std::vector<std::vector<uint8_t>> nondet;
  fees::ChainReceipt receipts = fees::kUnlimited;
  // 5000 hours are 1.8e16 ns and 2^53 is about 9.0e15, so the fuel reply gets capped.
  rt::Duration time = 5000h;  // beyond 2^53 ns
  rt::Error storageErr;
  uint64_t maxOutputBytes = HostLimits{}.MaxOutputBytes;
  // Left empty, the loop expects the process's own effective user, which is also the peer on a
  // socketpair made here.
  std::optional<uint32_t> executorUID;
};
LoopSetup Leader() {
  LoopSetup s;
  s.leader = true;
  return s;
}
LoopSetup Nondet(std::vector<std::vector<uint8_t>> n) {
  LoopSetup s;
  s.nondet = std::move(n);
  return s;
}
LoopSetup Receipts(fees::ChainReceipt r) {
  LoopSetup s;
  s.receipts = r;
  return s;
}
// No time at all, so the remaining fuel is zero from the start.
LoopSetup Spent() {
  LoopSetup s;
  s.time = 0s;
  return s;
}
LoopSetup StorageFails(rt::Error e) {
  LoopSetup s;
  s.storageErr = std::move(e);
  return s;
}

// One host loop over a socketpair; the test plays the execution on the other end.
class HostLoopRun {
 public:
  // Sets up the whole Runner before it starts the loop, since the loop reads it from its first
  // step.
  explicit HostLoopRun(const LoopSetup& s) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The loop gets fds[0] and the test keeps fds[1], the end it writes calls to.
    exec_ = fds[1];
    // A reply that never comes makes Read return short after ten seconds, so the test fails and
    // does not hang.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(exec_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    node_ = std::make_shared<FakeNode>();
    node_->storageErr = s.storageErr;
    runner_.node = node_;
    runner_.data.Logger = log_.CtxLogger();
    runner_.data.IsLeader = s.leader;
    runner_.data.NonDetResults = s.nondet;
    tracker_ = fees::NewTracker(fees::Fees{.Time = s.time, .Storage = 0, .ChainReceipt = s.receipts}, 1, clock_);
    runner_.data.FeeTracker = tracker_;
    runner_.data.Limits.MaxOutputBytes = s.maxOutputBytes;
    runner_.data.ExecutorUID = s.executorUID;
    listener_ = std::make_unique<OneConnListener>(http::AdoptConn(fds[0]));
    // The loop's error is kept in loopErr_ and the group gets none; Wait hands it out once the
    // task has finished.
    group_.Go([this](const rt::Context& ctx) {
      loopErr_ = HostLoop(runner_, ctx, *listener_, cord_);
      return rt::Error{};
    });
  }
  // The shutdown comes first: it ends the stream for a loop still waiting for a call, so the wait
  // that follows can finish. The descriptor is closed after that.
  ~HostLoopRun() {
    ::shutdown(exec_, SHUT_RDWR);
    (void)group_.Wait();
    ::close(exec_);
  }

  // Closes one direction only. The loop sees the end of the stream after the bytes already sent,
  // while its replies can still be read.
  void CloseWrite() { ::shutdown(exec_, SHUT_WR); }
  void Send(std::string_view hex) {
    auto b = Bytes(hex);
    ASSERT_EQ(::write(exec_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Collects n bytes over several reads. At the end of the stream or after the timeout it returns
  // what came so far, so a comparison shows the shorter text.
  std::string Read(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(exec_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return Hex(out);
  }
  // Ends the loop with an empty result and returns the loop's error.
  rt::Error Finish() {
    // Call id 3 with a two-byte slice: result code 0 and calldata that carries neither events nor
    // storage changes.
    Send("03" + Slice(std::vector<uint8_t>{0x00, 0x06}));
    EXPECT_EQ(Read(1), "00");
    return Wait();
  }
  // Blocks until the loop has returned. The destructor waits once more, also after a test has
  // called this.
  rt::Error Wait() {
    (void)group_.Wait();
    return loopErr_;
  }

  Runner& R() { return runner_; }
  FakeNode& Node() { return *node_; }
  fees::TrackerProvider& Tracker() { return *tracker_; }
  testsupport::CaptureLogger& Log() { return log_; }

 private:
  testsupport::CaptureLogger log_;
  rt::FakeClock clock_;
  Runner runner_;
  std::shared_ptr<FakeNode> node_;
  std::shared_ptr<fees::TrackerProvider> tracker_;
  std::unique_ptr<OneConnListener> listener_;
  NetConnCord cord_;
  rt::Error loopErr_;
  int exec_ = -1;
  // Declared last, so it is destroyed before the runner, listener and cord that the loop's task
  // uses.
  threads::Group group_ = threads::NewGroup(rt::Context::Background());
};

// Calls answered without ending the loop: the bytes sent, the reply expected.
TEST(HostLoopTest, CallsAndReplies) {
  struct Case {
    std::string name;
    LoopSetup setup;
    std::string send;
    std::string reply;
    // Runs after the loop has ended; null when the reply bytes say enough.
    std::function<void(HostLoopRun&)> check;
  };
  std::vector<Case> cases = {
      {"storage read of length 0 is not asked of the node", {}, "01 00" + kAddr + kSlot + U32(0) + U32(0), "00",
       [](HostLoopRun& h) { EXPECT_EQ(h.Node().storageReads, 0); }},
      {"storage read returns the raw bytes", {}, "01 02" + kAddr + kSlot + U32(7) + U32(3), "00 5a5a5a",
       [](HostLoopRun& h) {
         // One call for three bytes: the length is passed to the node as the size of the buffer.
         EXPECT_EQ(h.Node().storageReads, 1);
         EXPECT_EQ(h.Log().Count("StorageReadResult"), 1u);
       }},
      {"absent storage is status 1 and the loop goes on",
       StorageFails(rt::Wrap("no such page", ErrAbsent)), "01 00" + kAddr + kSlot + U32(0) + U32(4), "01", nullptr},
      {"leader output 1 of a validator", Nondet({{0xAA}, {0xBB, 0xCC}}), "04 01000000", "00 02000000 bbcc", nullptr},
      {"leader output beyond the list", Nondet({{0xAA}, {0xBB, 0xCC}}), "04 02000000", "01", nullptr},
      {"leader output asked of the leader", Leader(), "04 01000000", "03",
       [](HostLoopRun& h) { EXPECT_EQ(h.Log().Count("wrote ErrIAmLeader"), 1u); }},
      {"posted output 3 pads the list", {}, "05 03000000 01000000 ff", "00",
       [](HostLoopRun& h) {
         // Call number 3 on an empty list makes entries 0 to 2 empty and puts the output last.
         EXPECT_EQ(h.R().res.EqOutputs, (std::vector<std::vector<uint8_t>>{{}, {}, {}, {0xFF}}));
       }},
      {"fuel gets no reply: the next byte is the next call's", {}, "08 0100000000000000 0d",
       "00 ffffffffffff1f00",
       [](HostLoopRun& h) {
         // One unit of the 5000 hours is gone here although the reply shows the capped value: the
         // cap applies to the answer and not to the tracker.
         EXPECT_EQ(h.Tracker().RemainingTimeAsTarn(), uint64_t{5000} * 3600 * 1'000'000'000 - 1);
       }},
      {"remaining fuel when spent", Spent(), "0d", "00 0000000000000000", nullptr},
      {"message data is [calldata, false]", {}, "06" + kAddr + Slice(Bytes("09")) + SliceText(R"({"value":"0x5"})"), "00",
       [](HostLoopRun& h) {
         ASSERT_EQ(h.R().res.Messages.size(), 1u);
         const auto& m = h.R().res.Messages[0];
         // c2 announces two bytes of list payload, 09 is the calldata byte standing for itself,
         // and 80 is the empty string for false.
         EXPECT_EQ(Hex(m.Data), "c20980");
         EXPECT_EQ(m.MessageType, 1);
         // The value is stored most significant byte first, so 5 sits in the last byte.
         EXPECT_EQ(m.Value[31], 5);
         EXPECT_FALSE(m.OnAcceptance);
       }},
      {"on accepted", {}, "06" + kAddr + Slice(Bytes("09")) + SliceText(R"({"on":"accepted"})"), "00",
       [](HostLoopRun& h) { EXPECT_TRUE(h.R().res.Messages.at(0).OnAcceptance); }},
      {"on finalized", {}, "06" + kAddr + Slice(Bytes("09")) + SliceText(R"({"on":"finalized"})"), "00",
       [](HostLoopRun& h) { EXPECT_FALSE(h.R().res.Messages.at(0).OnAcceptance); }},
      {"deployment data is [code, calldata, false]", {},
       "09" + Slice(Bytes("06")) + SliceText("hi") + SliceText(R"({"salt_nonce":"0x2a"})"), "00",
       [](HostLoopRun& h) {
         const auto& m = h.R().res.Messages.at(0);
         // c5 announces five bytes of payload: 82 68 69 for the code "hi", 06 for the calldata and
         // 80 for false. The code was sent second but comes first here.
         EXPECT_EQ(Hex(m.Data), "c582686906" "80");
         EXPECT_TRUE(m.Recipient.IsZero());
         EXPECT_EQ(m.SaltNonce[31], 0x2a);
       }},
      {"eth send beyond the receipt budget, then any post", Receipts(9),
       "0b" + kAddr + Slice({}) + SliceText("{}") + "06" + kAddr + Slice({}) + SliceText("{}"), "04 04",
       [](HostLoopRun& h) { EXPECT_TRUE(h.R().res.Messages.empty()); }},
      {"eth send with empty calldata costs ten units", Receipts(10), "0b" + kAddr + Slice({}) + SliceText("{}"), "00",
       [](HostLoopRun& h) {
         // The budget of ten is used up exactly, while the case before, with nine, gets status 4
         // for the same call.
         EXPECT_EQ(h.Tracker().ChainReceiptLeft(), 0u);
         ASSERT_EQ(h.R().res.Messages.size(), 1u);
         EXPECT_TRUE(h.R().res.Messages[0].Data.empty());
         EXPECT_EQ(h.R().res.Messages[0].MessageType, 0);
       }},
      {"eth send data is the calldata itself", {}, "0b" + kAddr + Slice(Bytes("ab")) + SliceText("{}"), "00",
       [](HostLoopRun& h) { EXPECT_EQ(Hex(h.R().res.Messages.at(0).Data), "ab"); }},
      {"eth call answers a slice", {}, "0a" + kAddr + Slice(Bytes("01")), "00 02000000 01ee", nullptr},
      {"balance is 32 bytes least significant first", {}, "0c" + kAddr, "00 0201" + std::string(60, '0'), nullptr},
      {"disagreement notice gets no reply", {}, "0e 07000000 0e 09000000 0d", "00 ffffffffffff1f00",
       [](HostLoopRun& h) {
         // Notices for 7 and then 9 were sent; both are logged and the later number stays.
         EXPECT_EQ(h.R().res.NondetDisagreementCallNo, 9u);
         EXPECT_EQ(h.Log().Count("non-deterministic disagreement notification"), 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLoopRun h(c.setup);
    h.Send(c.send);
    // The trip through Bytes and back removes the spaces, so the text compares with what Read
    // returns.
    auto want = Hex(Bytes(c.reply));
    EXPECT_EQ(h.Read(want.size() / 2), want);
    // Ending in the normal way proves that the loop was still serving calls and had consumed
    // exactly the bytes of the case.
    EXPECT_FALSE(h.Finish());
    if (c.check) c.check(h);
  }
}

// Calls that end the loop with an error.
TEST(HostLoopTest, FailuresEndTheLoop) {
  struct Case {
    std::string name;
    LoopSetup setup;
    std::string send;
    // Empty for most cases. A rejected result has "00" here, since it is acknowledged before it is
    // decoded. Written without spaces, because it is compared as it stands.
    std::string reply;  // what comes back before the end
    std::string error;
    // Ends the stream after the sent bytes, so a call that is only partly there fails at once.
    bool cut = false;
  };
  // One byte over the 64 MiB limit: 67108865.
  auto tooLong = U32((64u << 20) + 1);
  // Ids 2, 7 and 15 have no entry in Method. Errors inside a call start with the call's name,
  // which the loop adds; those of a result do not.
  std::vector<Case> cases = {
      {"id 2", {}, "02", "", "unknown message id 2"},
      {"id 7", {}, "07", "", "unknown message id 7"},
      {"id 15", {}, "0f", "", "unknown message id 15"},
      {"on in the wrong case", {}, "06" + kAddr + Slice({}) + SliceText(R"({"on":"Accepted"})"), "",
       "PostMessage: invalid tx.on: invalid value"},
      {"payload that is no JSON", {}, "0b" + kAddr + Slice({}) + SliceText("{"), "", "EthSend: parsing message payload"},
      {"value that is a number", {}, "0b" + kAddr + Slice({}) + SliceText(R"({"value":5})"), "", "EthSend: invalid value"},
      {"storage failure that is no host error", StorageFails(rt::New("disk on fire")),
       "01 00" + kAddr + kSlot + U32(0) + U32(4), "", "StorageRead: disk on fire"},
      {"storage read beyond the limit", {}, "01 00" + kAddr + kSlot + U32(0) + tooLong, "",
       "StorageRead: StorageRead length 67108865 exceeds limit 67108864"},
      {"slice beyond the limit", {}, "0a" + kAddr + tooLong, "", "EthCall: slice length 67108865 exceeds limit 67108864"},
      {"call number beyond the bound", {}, "05 00000100" + Slice({}), "", "PostNondetResult: call number 65536 not below 65536"},
      {"result that does not decode is acknowledged first", {}, "03" + Slice(Bytes("0007")), "00",
       "decoding result calldata: unknown type 7: invalid calldata format"},
      {"result that does not fill the record", {}, "03" + Slice(Bytes("00" "0e066576656e74730c78")), "00",
       "deserializing result calldata: field Events: got string: expected slice"},
      {"empty result", {}, "03" + Slice({}), "00", "result without a result code"},
      {"event without elements", {}, "03" + Slice(Bytes("00" "0e066576656e74730d05")), "00", "event 0 has no element"},
      {"connection cut in a call", {}, "04 0100", "", "GetLeaderNondetResult: EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLoopRun h(c.setup);
    h.Send(c.send);
    // Two of the four bytes of the call number have been sent, so the loop reaches the end of the
    // stream in the middle of ReadCallNo.
    if (c.cut) h.CloseWrite();
    if (!c.reply.empty()) {
      EXPECT_EQ(h.Read(c.reply.size() / 2), c.reply);
    }
    auto err = h.Wait();
    ASSERT_TRUE(err);
    // Compared as a part of the message, because library texts may follow or surround it.
    EXPECT_THAT(err.Message(), ::testing::HasSubstr(c.error));
    // Holds for rejected results as well, even though the execution was told 00.
    EXPECT_FALSE(h.R().hasResult);
  }
}

// Follows one result through to the Runner: six topics and a blob in one event, and one storage
// change.
TEST(HostLoopTest, ResultWithEventsAndStorageChanges) {
  // One length above and one below the 32 bytes of a topic, to show both cutting and filling up.
  cd::Bytes longTopic(40, 0x11), shortTopic(20, 0x22);
  cd::Array event;
  // Two topics more than the four that are kept, with the short one at index 1.
  for (int i = 0; i < 6; ++i) event.push_back(cd::Value(i == 1 ? shortTopic : longTopic));
  // The last element becomes the blob, whatever the number of topics before it.
  event.push_back(cd::Value(cd::Bytes{0xDD}));
  cd::Map ret{{"data", cd::Value(7)},
              {"events", cd::Value(cd::Array{cd::Value(event)})},
              {"storage_changes", cd::Value(cd::Array{cd::Value(cd::Array{cd::Value(cd::Bytes(36, 3)), cd::Value(cd::Bytes{9})})})}};
  auto body = *cd::Encode(ret);
  // The result code goes in front of the calldata, where ConsumeResult takes it off again.
  body.insert(body.begin(), 0x00);
  HostLoopRun h(LoopSetup{});
  h.Send("03" + Slice(body));
  EXPECT_EQ(h.Read(1), "00");
  EXPECT_FALSE(h.Wait());
  const auto& res = h.R().res;
  EXPECT_TRUE(h.R().hasResult);
  EXPECT_TRUE(h.R().resultReceived.Closed());
  ASSERT_EQ(res.Events.size(), 1u);
  EXPECT_EQ(res.Events[0].Blob, cd::Bytes{0xDD});
  std::array<uint8_t, 32> full;
  full.fill(0x11);
  std::array<uint8_t, 32> front{};
  // The 20 bytes of the short topic stand at the front and the other 12 stay zero.
  std::fill_n(front.begin(), 20, 0x22);
  EXPECT_EQ(res.Events[0].Topics[0], full);
  EXPECT_EQ(res.Events[0].Topics[1], front);
  // The last topic slot there is; the elements at index 4 and 5 are not kept.
  EXPECT_EQ(res.Events[0].Topics[3], full);
  ASSERT_EQ(res.StorageDeltas.size(), 1u);
  EXPECT_EQ(res.StorageDeltas[0].Key[35], 3);
  EXPECT_EQ(res.StorageDeltas[0].Value, cd::Bytes{9});
  EXPECT_EQ(res.Kind, 0);
}

// A result's return data of many tiny values would decode to tens of bytes a byte; its
// decoded values are held to a multiple of its bytes, while storage changes and events of the
// same size decode whole.
TEST(HostLoopTest, ALargeResultDecodesWithinItsBudget) {
  // Builds a result body with code 0, the given data, no events and the given storage changes.
  const auto result = [](cd::Value data, cd::Array changes) {
    auto body = *cd::Encode(cd::Map{{"data", std::move(data)},
                                    {"events", cd::Value(cd::Array{})},
                                    {"storage_changes", cd::Value(std::move(changes))}});
    body.insert(body.begin(), 0x00);
    return body;
  };
  // {"data": 4 Mi one-byte values, "events": [], "storage_changes": []}: 4 MiB, twice the size
  // from which the budget is 8 times the bytes.
  cd::Bytes tinyBody = Bytes("00" "1e" "0464617461" "85808010");  // code 0, a map of 3, "data", 2^22 elements
  // Each element is a single byte on the wire, so 4 MiB of input stand for about four million
  // decoded values.
  tinyBody.insert(tinyBody.end(), size_t{1} << 22, 0x09);
  // The two remaining keys of the map, each with an empty array as its value.
  const auto rest = Bytes("066576656e747305" "0f73746f726167655f6368616e67657305");
  tinyBody.insert(tinyBody.end(), rest.begin(), rest.end());
  cd::Array changes;
  // A change takes 73 bytes encoded, 68 of key and value and 5 of headers, so the loop stops just
  // past 4 MiB, at 57457 changes.
  while (changes.size() * 73 < (size_t{4} << 20)) {
    // The fill byte wraps around, so keys repeat after 256 changes. The expected count still
    // includes them all, as the loop does not merge equal keys.
    changes.push_back(cd::Value(cd::Array{cd::Value(cd::Bytes(36, static_cast<uint8_t>(changes.size()))),
                                          cd::Value(cd::Bytes(32, 7))}));
  }
  // Taken before the vector is moved into a case below, which leaves it unspecified.
  const size_t changeCount = changes.size();
  struct Case {
    const char* name;
    cd::Bytes body;
    std::string error;  // empty: decodes
    size_t storageChanges = 0;
  };
  // The first case has 4194339 bytes after the code: 2^22 elements and 35 bytes of map around
  // them. Eight times that is 33554712, the budget named in the error.
  const std::vector<Case> cases = {
      {"4 MiB of one-byte values", tinyBody,
       "decoding result calldata: 4194339 bytes of return data decode to more than 33554712 bytes: result too large"},
      {"4 MiB of storage changes", result(cd::Value(), std::move(changes)), "", changeCount},
      {"a small result of one-byte values stays within the floor",
       result(cd::Value(cd::Array(10000, cd::Value(true))), {}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLoopRun h(LoopSetup{});
    h.Send("03" + Slice(c.body));  // the loop reads it all before it answers
    EXPECT_EQ(h.Read(1), "00");
    auto err = h.Wait();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(h.R().hasResult);
      EXPECT_EQ(h.R().res.StorageDeltas.size(), c.storageChanges);
    } else {
      ASSERT_TRUE(err);
      // Compared in full, so both the size without the code byte and the budget are pinned.
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_TRUE(rt::Is(err, ErrResultTooLarge));  // the contract's failure, which the caller tells apart
      EXPECT_FALSE(h.R().hasResult);
    }
  }
}

// The run's nondeterministic outputs and messages are held to a budget of bytes: the post
// that goes beyond it ends the run with a VM error the caller sees, and what was gathered is
// dropped. A replaced output gives its bytes back; the entries a call number pads count.
TEST(HostLoopTest, OutputsAndMessagesEndTheRunPastTheirBudget) {
  // The same size Charge adds for a new list entry, so the budgets below can be exact to the byte.
  constexpr uint64_t kEntry = sizeof(std::vector<uint8_t>);
  const auto post = [](uint32_t call, size_t n) { return "05" + U32(call) + Slice(std::vector<uint8_t>(n, 0xAB)); };
  // Sends a message whose encoding is somewhat larger than its n bytes of calldata; the encoding
  // is what counts.
  const auto send = [](size_t n) { return "0b" + kAddr + Slice(std::vector<uint8_t>(n, 0xCD)) + SliceText("{}"); };
  const auto budget = [](uint64_t bytes) {
    LoopSetup s;
    s.maxOutputBytes = bytes;
    return s;
  };
  struct Case {
    std::string name;
    LoopSetup setup;
    std::string send;
    std::string reply;
    bool ended;  // by the budget, with the VM error
  };
  // With a budget of kEntry + 40 the repeated post fits each time, because the 40 held bytes are
  // given back first. Call 60000 needs 60001 entries, which at 24 bytes each is over 1.4 million
  // against a budget of 1048576. Three messages of 400 KiB and 600 plus 500 KiB both pass 1 MiB
  // with their last call.
  const std::vector<Case> cases = {
      {"two outputs that fit exactly", budget(2 * (kEntry + 40)), post(0, 40) + post(1, 40), "00 00", false},
      {"the output that goes one byte beyond", budget(2 * (kEntry + 40)), post(0, 40) + post(1, 41), "00", true},
      {"the same call posted again replaces its bytes", budget(kEntry + 40),
       post(0, 40) + post(0, 40) + post(0, 40) + post(0, 40), "00 00 00 00", false},
      {"a high call number pads the list with entries that count", budget(1 << 20), post(60000, 1), "", true},
      {"messages count with their encoding", budget(1 << 20), send(400 << 10) + send(400 << 10) + send(400 << 10),
       "00 00", true},
      {"outputs and messages share the budget", budget(1 << 20), post(0, 600 << 10) + send(500 << 10), "00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLoopRun h(c.setup);
    h.Send(c.send);
    const auto want = Hex(Bytes(c.reply));
    // The call that breaks the budget gets no status byte, so the expected reply is one byte
    // shorter than the number of calls.
    EXPECT_EQ(h.Read(want.size() / 2), want);
    if (!c.ended) {
      EXPECT_FALSE(h.Finish());
      // Replaced by the VM error's kind if the budget had been hit, so this shows that the run
      // ended by its own result.
      EXPECT_EQ(h.R().res.Kind, kResultSuccess);
      continue;
    }
    h.CloseWrite();  // a loop that went on would fail on the end of the stream
    auto err = h.Wait();
    // Going over the budget is an outcome of the run and not a failure of the loop, hence no
    // error.
    EXPECT_FALSE(err) << err.Message();
    ASSERT_TRUE(h.R().hasResult);
    EXPECT_TRUE(h.R().resultReceived.Closed());
    EXPECT_EQ(h.R().res.Kind, kResultVMError);
    // Reads the message back the way a caller would, which checks the encoding of the return data
    // as well.
    auto text = GetReturnDataMessage(h.R().res);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, fmt::format("nondeterministic outputs and messages exceed {} bytes", c.setup.maxOutputBytes));
    EXPECT_TRUE(h.R().res.EqOutputs.empty());
    EXPECT_TRUE(h.R().res.Messages.empty());
  }
}

// Only the execution's user may make host calls: a connection from another user is closed
// unanswered and the loop waits for the next one (here the listener has none).
TEST(HostLoopTest, AConnectionFromAnotherUserIsRefused) {
  LoopSetup s;
  // One above the test's own user, so the peer of the socketpair cannot match.
  s.executorUID = static_cast<uint32_t>(::geteuid()) + 1;
  HostLoopRun h(s);
  // Asks for the remaining fuel, a call with no arguments that an accepted connection would have
  // answered.
  h.Send("0d");
  EXPECT_EQ(h.Read(1), "");  // closed without an answer
  h.CloseWrite();            // a loop that took the connection would fail on the end of the stream
  auto err = h.Wait();
  ASSERT_TRUE(err);
  // The refused connection was the listener's only one, so the error comes from the second Accept.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("accept: "));
  EXPECT_EQ(h.Log().Count("refused a host-call connection from another user"), 1u);
}

// A slice grows as its bytes come: one that declares 64 MiB and sends 50 bytes before the
// connection ends does not have the 64 MiB filled in (the process's peak resident size stays
// far below it).
TEST(HostLoopTest, ADeclaredSliceLengthFillsNothingBeforeItsBytesCome) {
  auto before = procstat::ReadStatus(::getpid());
  ASSERT_TRUE(before) << before.error().Message();
  {
    // The run lives in its own block, so the loop has ended and its memory is released before the
    // second measurement.
    HostLoopRun h(LoopSetup{});
    // The declared length is exactly the limit and passes the length check; the 100 hex digits are
    // the 50 bytes that follow.
    h.Send("0a" + kAddr + U32(64u << 20) + std::string(100, 'b'));
    h.CloseWrite();
    auto err = h.Wait();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("EthCall: EOF"));
  }
  auto after = procstat::ReadStatus(::getpid());
  ASSERT_TRUE(after) << after.error().Message();
  // (An earlier test of the same process may have set the peak higher already.)
  EXPECT_LE(after->peakResidentBytes, std::max(before->peakResidentBytes, before->residentBytes + (uint64_t{16} << 20)))
      << "resident before " << before->residentBytes << ", peak after " << after->peakResidentBytes;
}

TEST(HostLoopTest, ClosedCordRefusesTheConnection) {
  NetConnCord cord;
  cord.Close();
  // The null connection does not matter, since closed_ is tested before the connection is touched.
  EXPECT_EQ(cord.Accepted(nullptr).Message(), "netConn is closed");
}

}  // namespace
}  // namespace tw::zelkor
