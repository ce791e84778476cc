// Contract runs against the Zelkor stand-in manager (external mode): the run request passes
// the stand-in's exact key check, the execution's host calls come over the run's socket, and
// every clean-up path is seen in the stand-in's request log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "internal/node/infrastructure/zelkor/run.hpp"
#include "internal/node/infrastructure/zelkor/testing/zero_node.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"
#include "test/peers/zelkor/suite.hpp"
#include "test/support/support.hpp"

namespace tw::zelkorglue {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A 64-character token that each run gets through Data; TearDown searches the captured log for it.
const std::string kToken = std::string(32, 'a') + std::string(32, '7');

using zelkor::testing::ZeroNode;

// A file that cannot be opened gives an empty vector and no error, so a wrong name shows up later
// as a failing run.
std::vector<uint8_t> ReadContract(const std::string& name) {
  std::ifstream in(testing::ZelkorStandin::ContractsDir() + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

using testing::ToyContract;

class RunStandinTest : public testing::ZelkorStandinSuite {
 protected:
  void SetUp() override {
    testing::ZelkorStandinSuite::SetUp();
    if (HasFatalFailure()) return;
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    tmp_ = std::filesystem::temp_directory_path() /
           ("tw-run-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(tmp_);
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    oldTmp_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    client_ = std::make_shared<ManagerClient>(log_.CtxLogger(), standin_->Url());
  }

  // The wait comes first because a clean-up still running could own files in the directory or add
  // log lines after the checks below.
  void TearDown() override {
    (void)background_.Wait();
    // Neither the socket nor its temporary file is left behind, whatever the path.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "left in TMPDIR";
    // An unset variable is restored as unset and not as empty, since the environment is shared by
    // the later tests in this process.
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(tmp_);
    // Fields are searched along with the message text, because a token passed as a log field would
    // not show in the message.
    for (const auto& line : log_.Lines()) {
      std::string all = line.message;
      for (const auto& [k, v] : line.fields) all += " " + k + "=" + v;
      EXPECT_EQ(all.find(kToken), std::string::npos) << "the admin token reached the log: " << line.message;
    }
  }

  // Time is the one limited fee here, so a test controls when a run is cut off through the budget
  // alone. Tests that need another tracker or accept limit replace those members before calling
  // RunIt.
  zelkor::RunData Data(std::vector<uint8_t> code, rt::Duration budget = 30s) {
    zelkor::RunData d;
    d.Code = std::move(code);
    d.IsLeader = true;  // the nondeterministic values are computed, not served
    d.NetListener = std::make_shared<netwrapper::NetListenerFactory>();
    d.Logger = log_.CtxLogger();
    d.FeeTracker = fees::NewTracker(fees::Fees{.Time = budget, .Storage = fees::kUnlimited, .ChainReceipt = fees::kUnlimited}, 1);
    d.NodeOperatorAddress = "0x" + std::string(40, '1');
    d.TxID = "0x" + std::string(64, '2');
    d.SignURL = "http://127.0.0.1:9155/admin/zelkor/sign";
    d.AdminAuthToken = kToken;
    d.StoragePagesLimit = 655360;
    d.Manager = client_;
    d.Background = background_;
    return d;
  }

  // Addresses, chain and date are fixed, so tests differ only in their contract, faults and run
  // data.
  zelkor::Message Deploy() {
    zelkor::Message m;
    m.IsInit = true;
    m.ContractAddress.bytes.fill(0xC0);
    m.SenderAddress.bytes.fill(0x5E);
    m.OriginAddress.bytes.fill(0x5E);
    m.ChainID = 1;
    m.Calldata = {0x06};
    m.Date = rt::WallTime{std::chrono::seconds{1'778'371'200}};
    return m;
  }

  zelkor::RunOutcome RunIt(const zelkor::RunData& d, const rt::Context& ctx = rt::Context::Background()) {
    return zelkor::Run(ctx, std::make_shared<ZeroNode>(), Deploy(), d);
  }

  // The logged API requests with the given method.
  std::vector<std::string> Paths(std::string_view method) {
    // Keeps the log's order. The wait time is added to the path because it tells the two kinds of
    // shutdown apart: 200 for a run that ends its execution itself, 0 for one left to the
    // background. No other query parameter is kept.
    std::vector<std::string> out;
    auto reqs = standin_->Requests();
    EXPECT_TRUE(reqs) << reqs.error().Message();
    if (!reqs) return out;
    for (const auto& r : *reqs) {
      if (r.at("method").as_string() != method) continue;
      std::string path(r.at("path").as_string());
      const auto& q = r.as_object().if_contains("query");
      if (q && q->is_object() && q->as_object().contains("wait_timeout_ms")) {
        const auto& w = q->as_object().at("wait_timeout_ms");
        // The wait time may be logged as a string or as a number; both come out as the same text.
        path += "?wait_timeout_ms=" + (w.is_string() ? std::string(w.as_string()) : json::serialize(w));
      }
      out.push_back(path);
    }
    return out;
  }

  // An unreadable state gives -1, which cannot be mistaken for a real count of permits.
  int64_t PermitsInUse() {
    auto st = standin_->State();
    EXPECT_TRUE(st);
    return st ? st->at("permits").at("in_use").to_number<int64_t>() : -1;
  }

  testsupport::CaptureLogger log_;
  std::filesystem::path tmp_;
  std::optional<std::string> oldTmp_;
  std::shared_ptr<ManagerClient> client_;
  threads::Group background_ = threads::NewGroupNamed(rt::Context::Background(), "run-cleanups");
};

// Takes one run to each of the result kinds 0, 1 and 2. All three are outcomes of the contract and
// not failures of the run, so Err must stay empty even for a VM error.
TEST_F(RunStandinTest, Outcomes) {
  struct Case {
    std::string name;
    std::vector<uint8_t> code;
    uint8_t kind;
    std::string message;  // the error text of codes 1 and 2
  };
  std::vector<Case> cases = {
      {"self-test contract succeeds", ReadContract("selftest.toy"), 0, ""},
      {"user error", ToyContract(R"([["user_error", "nope"]])"), 1, "nope"},
      {"VM error", ToyContract(R"([["vm_error", "broken"]])"), 2, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunIt(Data(c.code));
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(out.Result.Kind, c.kind);
    if (c.kind == 0) {
      EXPECT_FALSE(out.Result.StorageDeltas.empty());
      EXPECT_FALSE(out.Result.Stdout.empty());
      EXPECT_TRUE(zelkor::GetReturnContractResult(out.Result));
    } else {
      EXPECT_EQ(*zelkor::GetReturnDataMessage(out.Result), c.message);
    }
  }
  // Each run was ended with a wait of 200 ms and its status read.
  auto deletes = Paths("DELETE");
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_THAT(deletes[0], ::testing::EndsWith("?wait_timeout_ms=200"));
  EXPECT_EQ(Paths("GET").size(), 3u);
  EXPECT_EQ(log_.Count("Running Zelkor with request"), 3u);
}

// The start is delayed by 1500 ms against a budget of 200 ms, so time runs out while the request
// is still pending. That counts as a time-out result and not as an error.
TEST_F(RunStandinTest, BudgetSpentBeforeTheStart) {
  ASSERT_FALSE(standin_->SetFaults(R"({"run_delay_ms": 1500})"));
  auto out = RunIt(Data(ReadContract("selftest.toy"), 200ms));
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(*zelkor::GetReturnDataMessage(out.Result), "timeout");
  EXPECT_EQ(log_.Count("zelkor failed to start due to timeout"), 1u);
  // The start request finishes on its own; the late execution is shut down and its permit freed.
  ASSERT_FALSE(background_.Wait());
  // The shutdown is sent from the background group, so the log is complete only after the wait
  // above.
  auto deletes = Paths("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_THAT(deletes[0], ::testing::EndsWith("?wait_timeout_ms=0"));
  EXPECT_EQ(PermitsInUse(), 0);
}

// Here the context ends after 150 ms while the start takes 800 ms and the budget still has most of
// its 30 s. The result is the same time-out, and the log line shows which of the two limits was
// hit.
TEST_F(RunStandinTest, ContextEndsBeforeTheStart) {
  ASSERT_FALSE(standin_->SetFaults(R"({"run_delay_ms": 800})"));
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 150ms);
  auto out = RunIt(Data(ReadContract("selftest.toy")), ctx);
  cancel();
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(*zelkor::GetReturnDataMessage(out.Result), "timeout");
  EXPECT_EQ(log_.Count("zelkor failed to start due to context deadline"), 1u);
  ASSERT_FALSE(background_.Wait());
  EXPECT_EQ(Paths("DELETE").size(), 1u);
}

// Raw mode sends the given bytes in place of a real execution, so the host loop meets input that a
// contract would not produce. The run ends with an error that names the host call, next to a
// time-out result.
TEST_F(RunStandinTest, FailuresDuringTheExecution) {
  struct Case {
    std::string name;
    std::string faults;
    std::vector<uint8_t> code;
    rt::Duration budget;
    std::string error;
  };
  std::string addr(40, '1');
  // In the second case the bytes ffffffff at the end are read as a slice length, 4294967295, which
  // is over the limit of 67108864 and is refused.
  std::vector<Case> cases = {
      {"frame cut short", R"({"execution": {"mode": "raw", "raw": "040100"}})", ToyContract("[]"), 30s,
       "hostLoop: GetLeaderNondetResult: EOF"},
      {"huge slice length", R"({"execution": {"mode": "raw", "raw": "0a)" + addr + R"(ffffffff"}})", ToyContract("[]"), 30s,
       "hostLoop: EthCall: slice length 4294967295 exceeds limit 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the requests of the previous case would be counted again below, where
    // exactly one shutdown is expected.
    ASSERT_FALSE(standin_->Reset());
    ASSERT_FALSE(standin_->SetFaults(c.faults));
    auto out = RunIt(Data(c.code, c.budget));
    ASSERT_TRUE(out.Err);
    EXPECT_THAT(out.Err.Message(), ::testing::HasSubstr(c.error));
    EXPECT_FALSE(rt::Is(out.Err, zelkor::ErrTimedOut));  // the execution's fault, not the budget's
    EXPECT_EQ(*zelkor::GetReturnDataMessage(out.Result), "timeout");
    auto deletes = Paths("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_THAT(deletes[0], ::testing::EndsWith("?wait_timeout_ms=200"));
    EXPECT_EQ(Paths("GET").size(), 1u);
  }
}

TEST_F(RunStandinTest, BudgetSpentWhileConnected) {
  // The contract hangs and the budget is a full hour, so the run cannot end by itself within the
  // test.
  auto data = Data(ToyContract(R"([["hang"]])"), 1h);
  // The test keeps its own pointer to the tracker so that it can spend the budget while the run is
  // using it.
  auto tracker = fees::NewTracker(fees::Fees{.Time = 1h, .Storage = 0, .ChainReceipt = 0}, 1);
  data.FeeTracker = tracker;
  zelkor::RunOutcome out;
  auto g = threads::NewGroup(rt::Context::Background());
  // The run blocks until the budget is gone, so it needs its own thread. Its outcome is read only
  // after the group's wait, which orders the write before the read.
  g.Go([&](const rt::Context&) {
    out = RunIt(data);
    return rt::Error{};
  });
  // Once the execution is connected and the host loop waits for its calls, the budget is spent
  // at once. (The manager lists the execution before the node has its connection: spent then,
  // the run ends before its host loop and gives the time-out result without an error.)
  auto started = [&] { return log_.Count("Awaiting Zelkor host call") > 0; };
  auto limit = std::chrono::steady_clock::now() + 60s;
  while (!started() && std::chrono::steady_clock::now() < limit) (void)rt::Context::Background().Sleep(20ms);
  ASSERT_TRUE(started());
  // Two hours is more than the whole budget of one, so the time-out fires at once with no real
  // waiting.
  tracker->ConsumeTime(2h);
  ASSERT_FALSE(g.Wait());
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err.Message(), ::testing::StartsWith("hostLoop: "));
  EXPECT_TRUE(rt::Is(out.Err, zelkor::ErrTimedOut));  // the run's callers tell it from a fault
  EXPECT_EQ(*zelkor::GetReturnDataMessage(out.Result), "timeout");
  EXPECT_EQ(log_.Count("zelkor timeout fired"), 1u);
  auto deletes = Paths("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_THAT(deletes[0], ::testing::EndsWith("?wait_timeout_ms=200"));
  EXPECT_EQ(Paths("GET").size(), 1u);
}

// The execution starts but never opens its connection, so the accept limit of 300 ms ends the run.
// The time fee is just 1 ms, yet the error must not be ErrTimedOut: with the sync tracker that fee
// is not what stops the run.
TEST_F(RunStandinTest, ExecutionThatNeverConnects) {
  ASSERT_FALSE(standin_->SetFaults(R"({"execution": {"mode": "no_connect"}})"));
  auto data = Data(ToyContract("[]"));
  data.FeeTracker = fees::NewSyncTracker(fees::Fees{.Time = 1ms, .Storage = 0, .ChainReceipt = 0});
  data.AcceptLimit = 300ms;
  auto out = RunIt(data);
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err.Message(), ::testing::HasSubstr("hostLoop: accept"));
  EXPECT_FALSE(rt::Is(out.Err, zelkor::ErrTimedOut));
  EXPECT_EQ(*zelkor::GetReturnDataMessage(out.Result), "timeout");
}

// The run's socket is private: a folder of its own (0700) in TMPDIR, the socket in it 0600
// whatever the creation mask, under the name that was reserved, and nothing else beside it.
TEST_F(RunStandinTest, TheSocketIsPrivate) {
  // With no connection coming, the run stays in accept for up to 3 s. That is the time in which
  // the socket can be examined on disk.
  ASSERT_FALSE(standin_->SetFaults(R"({"execution": {"mode": "no_connect"}})"));
  auto data = Data(ToyContract("[]"));
  data.FeeTracker = fees::NewSyncTracker(fees::Fees{.Time = 1ms, .Storage = 0, .ChainReceipt = 0});
  data.AcceptLimit = 3s;
  // A mask of 0 takes no bits away, so the modes checked below must come from the run itself. The
  // mask belongs to the whole process, so it also applies in the run's thread.
  const mode_t mask = ::umask(0);
  zelkor::RunOutcome out;
  std::thread run([&] { out = RunIt(data); });
  // Waiting for this line means the path is known and the socket has been created before the mask
  // is put back.
  ASSERT_TRUE(log_.Await("starting zelkor via manager", std::chrono::seconds(30)));
  ::umask(mask);
  const std::filesystem::path socket(*log_.Find("starting zelkor via manager").at(0).Get("socket"));
  struct stat dir {}, sock {};
  // Both entries are read before the join, because the run removes them when it ends. Links are
  // not followed, so a link to a folder or socket would fail the type checks.
  EXPECT_EQ(::lstat(socket.parent_path().c_str(), &dir), 0);
  EXPECT_EQ(::lstat(socket.c_str(), &sock), 0);
  run.join();
  EXPECT_EQ(socket.parent_path().parent_path(), tmp_);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  // The mask 07777 takes in the set-id and sticky bits too, so the mode has to match exactly.
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(dir.st_uid, ::geteuid());
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0600u);
  EXPECT_EQ(socket.extension(), ".sock");
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err.Message(), ::testing::HasSubstr("hostLoop: accept"));
}

TEST_F(RunStandinTest, StatusAbsentAfterTheShutdown) {
  ASSERT_FALSE(standin_->SetFaults(R"({"zelkor_status_null": {"count": 1}})"));
  auto out = RunIt(Data(ToyContract(R"([["return", 1]])")));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Message(), "zelkor did not finish before shutdown");
  EXPECT_EQ(out.Result.Kind, 0);  // the handed-over result comes with the error
}

// A sync run returns as soon as it has its result and leaves the shutdown to the background group.
// The output texts are known only after that, so they arrive through OnSyncCleanup, which is not
// called when the status cannot be read.
TEST_F(RunStandinTest, SyncRunDefersItsCleanup) {
  struct Case {
    std::string name;
    std::string faults;
    bool called;
  };
  std::vector<Case> cases = {
      {"clean-up fills the output texts", "{}", true},
      {"status read fails: no call", R"({"zelkor_get_error": {"count": 1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(standin_->Reset());
    ASSERT_FALSE(standin_->SetFaults(c.faults));
    auto data = Data(ReadContract("selftest.toy"));
    data.IsSync = true;
    data.FeeTracker = fees::NewSyncTracker(fees::Fees{.Time = 1h, .Storage = fees::kUnlimited, .ChainReceipt = fees::kUnlimited});
    // The callback runs on a background thread, so the lock guards the value it shares with the
    // test.
    std::mutex mu;
    std::optional<zelkor::VMResult> got;
    data.OnSyncCleanup = [&](zelkor::VMResult r) {
      std::lock_guard lock(mu);
      got = std::move(r);
    };
    auto out = RunIt(data);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(out.Result.Kind, 0);
    EXPECT_TRUE(out.Result.Stdout.empty());  // the run returned before the clean-up
    // Until this wait returns, neither the callback nor the shutdown request is certain to have
    // happened.
    ASSERT_FALSE(background_.Wait());
    auto deletes = Paths("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_THAT(deletes[0], ::testing::EndsWith("?wait_timeout_ms=0"));
    std::lock_guard lock(mu);
    EXPECT_EQ(got.has_value(), c.called);
    if (got) {
      EXPECT_FALSE(got->Stdout.empty());
      // The clean-up adds the output texts but must hand over the same storage changes the run
      // returned.
      EXPECT_EQ(got->StorageDeltas, out.Result.StorageDeltas);
    }
    // The group has been waited for, so the next case gets a fresh one for its own clean-up.
    background_ = threads::NewGroupNamed(rt::Context::Background(), "run-cleanups");
  }
  // The captured log covers both cases, and only the second fails to read the status.
  EXPECT_EQ(log_.Count("get zelkor status (async)"), 1u);
}

// A refused start is an error of the run, unlike a start that is merely too slow, and the message
// carries the manager's status and body. The second half shows that a missing manager is reported
// as an error as well.
TEST_F(RunStandinTest, ManagerRefusesTheStart) {
  ASSERT_FALSE(standin_->SetFaults(R"({"run_error": {"count": 1, "status": 503, "body": "busy"}})"));
  auto out = RunIt(Data(ToyContract("[]")));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Message(), "starting zelkor via manager: running zelkor: manager request failed: 503 busy");
  auto none = Data(ToyContract("[]"));
  none.Manager = nullptr;
  EXPECT_EQ(RunIt(none).Err.Message(), "Zelkor manager is required but not configured");
}

}  // namespace
}  // namespace tw::zelkorglue
