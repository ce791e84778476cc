/*
 * Runs one execution through the manager and turns its end into a RunOutcome. RunViaManager opens
 * a private unix socket, asks the manager to start an execution that connects to it, then runs two
 * tasks side by side: the host loop, which serves the connection and works on the shared Runner,
 * and a supervisor, which waits for the result, the time budget or cancellation, then closes the
 * socket and shuts the execution down. A late start answer and deferred clean-up go to a
 * background group, on contexts that ignore the caller's cancellation. Running out of time yields
 * the time-out result.
 */
#include "internal/node/infrastructure/zelkor/run.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/chrono.h>

#include "internal/node/infrastructure/zelkor/hostloop.hpp"
#include "internal/utils/masker/masker.hpp"

namespace tw::zelkor {
namespace {

using namespace std::chrono_literals;

// Bounds the start request and the clean-up calls, whose contexts are detached from the caller's
// and would otherwise have no deadline.
constexpr rt::Duration kCleanupDeadline = 90s;
// How long the supervisor waits for the host loop to hand over a connection that it can close.
constexpr rt::Duration kConnectionWait = 200ms;

// The error of a run that ran out of time: its own text, and ErrTimedOut as well.
class TimedOutError final : public rt::ErrorValue {
 public:
  explicit TimedOutError(rt::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<rt::Error> Unwrap() const override { return {cause_, ErrTimedOut}; }

 private:
  rt::Error cause_;
};

// The run's socket lives in a folder of its own that only the node's user may enter; closing
// the listener (which removes the socket file) and the folder on every way out of the run.
struct ListenerGuard {
  std::unique_ptr<netwrapper::Listener> l;
  std::string dir;
  ~ListenerGuard() {
    // rmdir fails on a folder that still has an entry, so the socket file has to go first.
    if (l) (void)l->Close();
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

// A new private folder under the temporary directory (mkdtemp makes it 0700), the socket in
// it, itself 0600: no other user can reach it, nor take its name first.
rt::Error CreateListener(netwrapper::ListenerFactory& factory, ListenerGuard& guard) {
  const char* tmp = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so afterwards
  // dir holds the real name.
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/node-zelkor.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return rt::Errorf("creating temporary folder: {}", std::strerror(errno));
  // Recorded before the socket exists, so the guard removes the folder even if listening or chmod
  // fails.
  guard.dir = dir;
  const std::string path = dir + "/zelkor.sock";
  auto l = factory.Listen("unix", path);
  if (!l) return l.error();
  guard.l = std::move(*l);
  if (::chmod(path.c_str(), 0600) != 0) return rt::Errorf("chmod {}: {}", path, std::strerror(errno));
  return {};
}

// Quotes and escapes the text, so a quote or backslash in a value cannot break the surrounding
// JSON.
std::string JsonString(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// The request as log text, the admin token masked.
std::string RequestForLog(const ManagerRunRequest& req, const std::string& token) {
  std::string hostData = req.HostData;
  // An empty token would match at each position and the loop would keep inserting the mask.
  if (!token.empty()) {
    std::string masked = masker::Default().Password(token);
    // The search resumes after the inserted mask, so it ends even if the mask contained the token.
    for (size_t pos = hostData.find(token); pos != std::string::npos; pos = hostData.find(token, pos + masked.size())) {
      hostData.replace(pos, token.size(), masked);
    }
  }
  // Calldata and code appear by size alone; a code size of -1 means no code was given, as opposed
  // to 0 for empty code.
  return fmt::format(
      "{{IsSync:{} CaptureOutput:{} MaxExecutionMinutes:{} HostData:{} Timestamp:{} Host:{} StoragePagesLimit:{} "
      "Contract:{} Sender:{} Calldata:{} bytes Code:{} bytes}}",
      req.IsSync, req.CaptureOutput, req.MaxExecutionMinutes, hostData, req.Timestamp, req.Host, req.StoragePagesLimit,
      req.Msg.ContractAddress.Hex(), req.Msg.SenderAddress.Hex(), req.Msg.Calldata.size(),
      req.Code ? static_cast<int64_t>(req.Code->size()) : -1);
}

// The answer of the start task, and whether the run still wants it.
struct StartState {
  // Guards the flag together with the sending of the answer. An answer is thus either in the
  // channel before the run gives up, or seen as abandoned by the start task; one of the two sides
  // shuts the execution down.
  std::mutex mu;
  bool abandoned = false;
  rt::Chan<rt::Result<ManagerRunResponse>> answer{1};
};

void CopyOutput(VMResult& res, ZelkorOutput out) {
  res.Stdout = std::move(out.Stdout);
  res.Stderr = std::move(out.Stderr);
  res.ZelkorLog = std::move(out.ZelkorLog);
}

// Finishes a synchronous run whose result was already returned: shuts the execution down, adds its
// output to the snapshot and passes that to OnSyncCleanup. If the status cannot be had or shows no
// finished output, the callback is not called.
void RunSyncCleanup(const rt::Context& cleanupCtx, const RunData& data, ZelkorID id, VMResult snapshot) {
  auto [ctx, cancel] = rt::WithTimeout(cleanupCtx, kCleanupDeadline);
  auto& log = *data.Logger;
  // A failed shutdown is only logged, since the execution may have finished anyway and its output
  // can still be fetched.
  if (auto err = data.Manager->ShutdownZelkor(ctx, id, 0)) {
    log.Warn(ctx, "shutting down zelkor (async)", "id", id, "error", err);
  }
  auto status = data.Manager->GetZelkorStatus(ctx, id);
  if (!status) {
    log.Warn(ctx, "get zelkor status (async)", "id", id, "error", status.error());
    cancel();
    return;
  }
  if (!status->Status) {
    log.Warn(ctx, "zelkor did not finish before shutdown (async)", "id", id);
    cancel();
    return;
  }
  CopyOutput(snapshot, std::move(*status->Status));
  data.OnSyncCleanup(std::move(snapshot));
  log.Debug(ctx, "zelkor finished (async)", "id", id);
  cancel();
}

}  // namespace

int64_t MaxExecutionMinutes(std::optional<rt::Duration> left) {
  // No deadline, or one already passed, gives the default of 20. Otherwise a minute is added after
  // the rounding: 10 minutes left give 11, 90 seconds round to 2 and give 3, and 29 seconds round
  // to 0 and give 1.
  if (!left || *left <= rt::Duration::zero()) return 20;
  return (*left + 30s) / 1min + 1;  // nearest whole minute, halves up
}

int64_t MaxExecutionMinutes(const rt::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return MaxExecutionMinutes(std::nullopt);
  return MaxExecutionMinutes(*deadline - std::chrono::steady_clock::now());
}

// The result contains the admin token in clear, which is why RequestForLog masks it before the
// request is logged.
std::string HostDataJSON(const RunData& data) {
  return fmt::format("{{\"admin_token\":{},\"node_address\":{},\"sign_url\":{},\"tx_id\":{}}}",
                     JsonString(data.AdminAuthToken), JsonString(data.NodeOperatorAddress), JsonString(data.SignURL),
                     JsonString(data.TxID));
}

std::string RFC3339Seconds(rt::WallTime t, std::chrono::minutes offset) {
  // The clock time is shifted by the offset and the offset is then appended. With -330 minutes,
  // 12:00:00 UTC becomes 06:30:00-05:30; the sign is written separately so that hours and minutes
  // both come from the positive 330.
  auto local = std::chrono::floor<std::chrono::seconds>(t) + offset;
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", local);
  if (offset == 0min) return out + "Z";
  auto abs = offset < 0min ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", offset < 0min ? '-' : '+', abs.count() / 60, abs.count() % 60);
}

namespace {

RunOutcome RunViaManager(const rt::Context& ctx, std::shared_ptr<NodeInterface> node, const Message& msg,
                                   const RunData& data) {
  auto& log = *data.Logger;
  auto runner = std::make_shared<Runner>();
  runner->data = data;
  runner->node = std::move(node);

  // Declared before the local group's join, so on return the socket and folder are removed after
  // that group's work has ended.
  ListenerGuard guard;
  if (auto err = CreateListener(*data.NetListener, guard)) return {{}, rt::Wrap("creating listener", err)};
  netwrapper::Listener& l = *guard.l;

  ManagerRunRequest req;
  req.Msg = msg;
  req.IsSync = data.IsSync;
  req.CaptureOutput = true;
  req.MaxExecutionMinutes = MaxExecutionMinutes(ctx);
  req.Permissions.assign(data.Permissions.begin(), data.Permissions.end());
  req.HostData = HostDataJSON(data);
  req.Timestamp = RFC3339Seconds(msg.Date, msg.DateOffset);
  req.Host = "unix://" + l.Addr();
  req.StoragePagesLimit = data.StoragePagesLimit;
  req.Code = data.Code;

  log.Debug(ctx, "starting zelkor via manager", "socket", l.Addr());
  fees::Signal oot = data.FeeTracker->OutOfTime();

  // Work that may outlive the run goes to the owner's group; without one, to a group the
  // run waits for before it returns.
  std::optional<threads::Group> local;
  threads::Group background = data.Background ? *data.Background
                                              : local.emplace(threads::NewGroupNamed(rt::Context::Background(), "zelkor-run"));
  // Joins in a destructor so that each return below waits for the local group. With an owner's
  // group local stays empty and nothing is waited for.
  struct JoinLocal {
    std::optional<threads::Group>& g;
    ~JoinLocal() {
      if (g) (void)g->Wait();
    }
  } joinLocal{local};
  rt::Context cleanupCtx = rt::WithoutCancel(ctx);
  // What background work keeps of the run data: not the group that runs it.
  RunData bgData = data;
  bgData.Background.reset();

  // The start request runs on the clean-up context: a run that times out before the answer
  // leaves it behind, and an execution started after all is shut down again.
  auto start = std::make_shared<StartState>();
  // Everything is captured by value or shared pointer because this task can outlive the run's
  // stack frame.
  background.Go([start, req, cleanupCtx, data = bgData](const rt::Context&) {
    auto [sctx, cancel] = rt::WithTimeout(cleanupCtx, kCleanupDeadline);
    auto answer = data.Manager->RunZelkor(sctx, req);
    // The check and the send form one step under the lock; otherwise abandon could run between
    // them and an answer would be left that nobody shuts down.
    std::unique_lock lock(start->mu);
    if (!start->abandoned) {
      start->answer.TrySend(std::move(answer));
      cancel();
      return rt::Error{};
    }
    // Released before the manager call, which may take long.
    lock.unlock();
    if (answer) {
      if (auto err = data.Manager->ShutdownZelkor(sctx, answer->ID, 0)) {
        data.Logger->Warn(sctx, "shutting down zelkor (async)", "id", answer->ID, "error", err);
      }
    }
    cancel();
    return rt::Error{};
  });
  auto abandon = [&] {
    // If the start task got here first, its answer is already in the channel and is taken below;
    // if not, it will find the flag set and shut the execution down itself.
    std::lock_guard lock(start->mu);
    start->abandoned = true;
    // An answer that came at this very moment is the run's to end.
    if (auto late = start->answer.TryRecv(); late && *late) {
      background.Go([data = bgData, id = (*late)->ID, cleanupCtx](const rt::Context&) {
        auto [sctx, cancel] = rt::WithTimeout(cleanupCtx, kCleanupDeadline);
        if (auto err = data.Manager->ShutdownZelkor(sctx, id, 0)) {
          data.Logger->Warn(sctx, "shutting down zelkor (async)", "id", id, "error", err);
        }
        cancel();
        return rt::Error{};
      });
    }
  };

  ManagerRunResponse started;
  for (;;) {
    std::optional<rt::Result<ManagerRunResponse>> answer;
    // Index 0 is the manager's answer, 1 the time budget and 2 the caller's context. The select
    // has a background context, so cancellation arrives as case 2 and not as a failed select.
    auto which = rt::Select(rt::Context::Background(), rt::RecvCase(start->answer, answer), oot.Wait(),
                            rt::DoneCase(ctx));
    if (*which == 1) {
      if (!oot.Fired()) continue;  // the deadline moved; wait again
      log.Warn(ctx, "zelkor failed to start due to timeout", "request", RequestForLog(req, data.AdminAuthToken));
      abandon();
      // Running out of time before the start is reported through the result alone, with an empty
      // error.
      SetToTimeout(runner->res);
      return {runner->res, {}};
    }
    if (*which == 2) {
      log.Warn(ctx, "zelkor failed to start due to context deadline", "error", ctx.Err(), "cause", ctx.Cause().Message());
      abandon();
      SetToTimeout(runner->res);
      return {runner->res, {}};
    }
    // A refused start is a failure of the run and not of the contract, so it returns an error and
    // an empty result.
    if (!*answer) return {{}, rt::Wrap("starting zelkor via manager", answer->error())};
    started = **answer;
    break;
  }
  ZelkorID id = started.ID;
  log.Debug(ctx, "zelkor started via manager", "id", id);

  NetConnCord cord;
  struct CloseCord {
    NetConnCord& c;
    ~CloseCord() { c.Close(); }
  } closeCord{cord};

  // An execution that never connects is given up after its own time limit and a minute.
  rt::Duration acceptLimit = data.AcceptLimit > rt::Duration::zero()
                                 ? data.AcceptLimit
                                 : std::chrono::duration_cast<rt::Duration>(std::chrono::minutes(req.MaxExecutionMinutes + 1));

  // Both flags are written by the supervisor and read after group.Wait, so they need no lock.
  bool timedOut = false;
  bool ranOut = false;  // the budget or the run's context, not a failed host loop, ended it
  auto group = threads::NewGroup(ctx);
  group.Go([&](const rt::Context& gctx) {
    auto [actx, cancel] = rt::WithTimeout(gctx, acceptLimit);
    // Closing the listener is what ends a pending accept. The host loop itself gets gctx, so this
    // limit does not cancel the context it works under.
    auto closeOnLimit = actx.OnDone([&l] { (void)l.Close(); });
    auto err = HostLoop(*runner, gctx, l, cord);
    // Detached before cancel, which would otherwise end actx and trigger the close.
    closeOnLimit.Reset();
    cancel();
    if (err) return rt::Wrap("hostLoop", err);
    return rt::Error{};
  });
  group.Go([&](const rt::Context& gctx) -> rt::Error {
    for (;;) {
      std::optional<std::monostate> got;
      auto which = rt::Select(rt::Context::Background(), rt::DoneCase(gctx), oot.Wait(),
                              rt::RecvCase(runner->resultReceived, got));
      if (*which == 0) {
        timedOut = true;
        // gctx can end while the caller's context is still live; asking ctx itself keeps that from
        // counting as running out of time.
        ranOut = static_cast<bool>(ctx.Err());
        log.Warn(gctx, "context done before zelkor result received", "error", gctx.Err());
        break;
      }
      if (*which == 1) {
        if (!oot.Fired()) continue;
        timedOut = true;
        ranOut = true;
        log.Warn(gctx, "zelkor timeout fired", "id", id);
        break;
      }
      break;  // the result was handed over
    }
    (void)l.Close();
    // With the listener closed no new connection can come, but one may already be in use by the
    // host loop. Closing it ends a loop blocked on reading, for which group.Wait would otherwise
    // keep waiting.
    std::optional<std::shared_ptr<netwrapper::Conn>> conn;
    auto w = rt::Select(rt::Context::Background(), rt::RecvCase(cord.Conn(), conn),
                        rt::TimerCase(rt::RealClock(), rt::RealClock().Now() + kConnectionWait));
    if (*w == 0 && conn && *conn) {
      (void)(*conn)->Close();
    } else if (*w == 1) {
      log.Debug(gctx, "no connection received from hostLoop");
    }
    // gctx may already be done here, and the shutdown and status calls must still go through.
    rt::Context cctx = rt::WithoutCancel(gctx);
    // The result is complete, so the caller need not wait for the shutdown. It gets the result
    // without this output; the output reaches OnSyncCleanup later. A timed-out run does not take
    // this way.
    if (data.IsSync && data.OnSyncCleanup && !timedOut && runner->hasResult) {
      // Copied so the background task does not share runner->res with the code that returns it.
      VMResult snapshot = runner->res;
      background.Go([cctx, data = bgData, id, snapshot = std::move(snapshot)](const rt::Context&) mutable {
        RunSyncCleanup(cctx, data, id, std::move(snapshot));
        return rt::Error{};
      });
      log.Debug(gctx, "zelkor finished (cleanup deferred)", "id", id);
      return {};
    }
    // Shutdown and status query share this one deadline. The shutdown comes first because the
    // output is available only from a finished execution.
    auto [dctx, cancel] = rt::WithTimeout(cctx, kCleanupDeadline);
    if (auto err = data.Manager->ShutdownZelkor(dctx, id, 200)) {
      log.Warn(dctx, "shutting down zelkor after timeout", "error", err);
    }
    auto status = data.Manager->GetZelkorStatus(dctx, id);
    cancel();
    if (!status) return status.error();
    if (!status->Status) return rt::New("zelkor did not finish before shutdown");
    CopyOutput(runner->res, std::move(*status->Status));
    log.Debug(gctx, "zelkor finished", "id", id);
    return {};
  });
  rt::Error err = group.Wait();

  if (timedOut) {
    SetToTimeout(runner->res);
    // Only a run that really ran out of time is marked with ErrTimedOut; a host loop failure keeps
    // its own error, though the result is the time-out one in both cases.
    if (ranOut && err) err = rt::MakeError<TimedOutError>(std::move(err));
    return {runner->res, err};
  }
  if (!runner->hasResult) return {{}, rt::Wrap("no result received from zelkor", ErrUnreachable)};
  return {runner->res, err};
}

}  // namespace

RunOutcome Run(const rt::Context& ctx, std::shared_ptr<NodeInterface> node, const Message& msg, const RunData& data) {
  // The manager is checked here because the run cannot start without it. The caller must also set
  // Logger, NetListener and FeeTracker, which are dereferenced directly.
  if (!data.Manager) return {{}, rt::New("Zelkor manager is required but not configured")};
  return RunViaManager(ctx, std::move(node), msg, data);
}

}  // namespace tw::zelkor
