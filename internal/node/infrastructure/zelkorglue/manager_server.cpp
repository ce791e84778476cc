/*
 * Starts the Zelkor manager as a child process, brings up its LLM and Web modules and keeps them
 * running. The worker from StartLifecycle fills the precompile cache, then goes through Start and
 * Readiness, and KeepAlive polls until the context ends. A bad poll leads to Restart, which stops
 * modules and process and repeats Start and Readiness. The child's standard output flows through a
 * pipe to ReadLog, which turns its lines into log entries. process_ is shared under procMu_, and
 * the health signal tells others when the manager is usable. With StartManager off, no child is
 * made.
 */
#include "internal/node/infrastructure/zelkorglue/manager_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include <boost/json.hpp>

#include "internal/shared/helpers/retry/retry.hpp"
#include "internal/utils/quote.hpp"

extern char** environ;

namespace tw::zelkorglue {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Start stores this as the base URL when none was set, so that the child's --port and the client's
// later requests agree.
constexpr const char* kFallbackURL = "http://127.0.0.1:3499";

// The port of a base URL: its own, else 80, or 443 for https.
rt::Result<std::string> URLPort(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return rt::Errorf("parse {}: missing protocol scheme", utils::Quote(url));
  std::string scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  std::string hostport = rest.substr(0, rest.find_first_of("/?#"));
  // User information goes first, since its own colon could be taken for the port's:
  // "user:pw@host:8080" becomes "host:8080", then "8080".
  if (auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  if (hostport.empty()) return rt::Errorf("parse {}: missing host", utils::Quote(url));
  auto colon = hostport.rfind(':');
  auto bracket = hostport.rfind(']');
  // A colon counts only after the closing bracket, because an IPv6 host in brackets has colons of
  // its own. An empty port, as in "host:", falls through to the scheme's default.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    std::string port = hostport.substr(colon + 1);
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return rt::Errorf("parse {}: invalid port {}", utils::Quote(url), utils::Quote(":" + port));
      }
      return port;
    }
  }
  return std::string(scheme == "https" ? "443" : "80");
}

// A text of blanks alone gives an empty string, which LogManagerLine takes as nothing to log. The
// casts are needed because isspace is undefined for negative char values.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The variables a module configuration file refers to as ${ENV[NAME]}; none when it cannot be
// read.
void EnvReferences(const fs::path& file, std::set<std::string>& out) {
  constexpr std::streamsize kMaxConfigBytes = 1 << 20;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  // At most the first 1 MiB is read. A reference beyond it is not found, and its variable then
  // reaches the child only if the name rules of ChildEnvironment let it through.
  std::string text(static_cast<size_t>(kMaxConfigBytes), '\0');
  in.read(text.data(), kMaxConfigBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  // The group captures the name alone: ${ENV[API_KEY]} yields API_KEY.
  static const std::regex kReference(R"(\$\{ENV\[([^\]]+)\]\})");
  for (std::sregex_iterator it(text.begin(), text.end(), kReference), end; it != end; ++it) out.insert((*it)[1]);
}

// Runs a command to its end (or until ctx ends), its standard output and error into one
// pipe; each complete line goes to onLine. The exit state, or the failure to start.
rt::Result<zelkor::ExitState> RunCollect(const rt::Context& ctx, logging::CtxLoggerPtr log, zelkor::Command cmd,
                                         const std::function<void(std::string_view)>& onLine) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children. A stray copy of the write end would hold
  // the stream open after the command has ended.
  if (::pipe2(fds, O_CLOEXEC) != 0) return rt::Errorf("pipe: {}", std::strerror(errno));
  cmd.Stdout = fds[1];
  cmd.Stderr = fds[1];
  // The parent's write end is closed straight after the start, whether it worked or not; while it
  // stayed open, the read loop would never see the end of the stream.
  auto p = zelkor::NewProcess(ctx, std::move(log), cmd);
  ::close(fds[1]);
  if (!p) {
    ::close(fds[0]);
    return p.error();
  }
  auto proc = *p;
  // The read below does not watch ctx. Killing the child closes its end of the pipe, and that is
  // what brings the loop to its end on cancellation.
  auto stop = ctx.OnDone([proc] {
    if (int pid = proc->Pid(); pid > 0) ::kill(pid, SIGKILL);
  });
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      onLine(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  ::close(fds[0]);
  (void)proc->Done().Recv(rt::Context::Background());
  // The kill hook stays armed until the process is done, because the wait before this has no bound
  // of its own.
  stop.Reset();
  // A cancelled context wins over the exit state, which may only show the kill from the hook
  // above.
  if (ctx.Done()) return ctx.Err();
  return proc->GetExitCode();
}

}  // namespace

// Builds the child's environment from an allow list: a few fixed names, the LC_ and ZELKOR_
// prefixes, and whatever the two module files refer to. Other variables of the node are withheld.
// A null env gives an empty list, and a file that cannot be read adds no names.
std::vector<std::string> ChildEnvironment(const std::string& root, const char* const* env) {
  static const std::set<std::string, std::less<>> kNames = {"PATH", "HOME", "TMPDIR", "TZ", "LANG", "LANGUAGE"};
  std::set<std::string> referenced;
  for (const char* name : {"zelkor-module-llm.yaml", "zelkor-module-web.yaml"}) {
    EnvReferences(fs::path(root) / "config" / name, referenced);
  }
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry(*env);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    // This test comes before the allow list, so the node's own variables are withheld even when a
    // module file refers to them.
    if (name.starts_with("TARNWELLNODE_")) continue;
    if (kNames.contains(name) || name.starts_with("LC_") || name.starts_with("ZELKOR_") ||
        referenced.contains(std::string(name))) {
      out.emplace_back(entry);
    }
  }
  return out;
}

ManagerServer::ManagerServer(logging::CtxLoggerPtr logger, std::string baseURL, ManagerServerSettings settings,
                             std::shared_ptr<httpclient::RoundTripper> transport)
    : ManagerClient(std::move(logger), std::move(baseURL), std::move(transport)), settings_(std::move(settings)) {}

// The process is stopped before the wait: a log reader ends when the child's side of the pipe
// closes, so waiting first would hang on a live child.
ManagerServer::~ManagerServer() {
  StopProcess(rt::Context::Background());
  (void)readers_.Wait();
}

std::optional<HealthSignal> ManagerServer::Healthy() const { return health_.Get().signal; }

std::shared_ptr<zelkor::Process> ManagerServer::Process() const {
  std::lock_guard lock(procMu_);
  return process_;
}

// Fires the signal that MarkUnhealthy left behind. When there is none yet, as on the first start,
// it stores one that is already closed, so that a later caller of Healthy() finds it fired.
void ManagerServer::MarkHealthy() {
  health_.Apply([](Health h) {
    if (h.signal) {
      h.signal->Close();
    } else {
      HealthSignal fired(1);
      fired.Close();
      h.signal = fired;
    }
    h.unhealthy = false;
    return h;
  });
}

// Repeated failures keep the same open signal. A fresh one each time would strand those who wait
// on the earlier one, since MarkHealthy closes only the signal that is stored.
void ManagerServer::MarkUnhealthy() {
  health_.Apply([](Health h) {
    if (h.unhealthy) return h;
    h.signal = HealthSignal(1);
    h.unhealthy = true;
    return h;
  });
}

// service is captured by reference and must outlive the worker. A failed Start is reported and
// ends the worker without supervision; a failed Readiness is reported too, but KeepAlive still
// runs and can restart the manager. The worker itself returns no error in either case.
threads::Worker ManagerServer::StartLifecycle(lifecycle::Service& service) {
  return [this, &service](const rt::Context& ctx) -> rt::Error {
    if (settings_.StartManager) {
      if (auto err = EnsurePrecompileForHost(ctx, *logger_, settings_.RootDir)) {
        logger_->Warn(ctx, "zelkor precompile failed; manager will run with lazy wasmtime cache (slow)", "error", err);
      }
    }
    if (auto err = Start(ctx)) {
      service.Ready(err);
      return {};
    }
    service.Ready(Readiness(ctx));
    KeepAlive(ctx);
    return {};
  };
}

// Tries up to ModuleStartAttempts times and returns the failures joined. The pause doubles each
// time: with a backoff of 1 s it is 1 s, 2 s, then 4 s, plus a random part below
// ModuleStartJitter. The first three failures are not logged, as a manager that has just started
// may not answer yet.
rt::Error ManagerServer::StartModuleRetried(const rt::Context& ctx, std::string_view module) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::vector<rt::Error> errs;
  for (unsigned attempt = 0; attempt < settings_.ModuleStartAttempts; ++attempt) {
    auto err = ManagerClient::StartModule(ctx, module, std::nullopt, false);
    if (!err) return {};
    if (attempt >= 3) {
      logger_->Warn(ctx, "failed to start module via manager", "module", std::string(module), "error", err, "attempt",
                    static_cast<int64_t>(attempt));
    }
    errs.push_back(err);
    // No pause follows the last attempt, since nothing would come after it.
    if (attempt + 1 == settings_.ModuleStartAttempts) break;
    auto jitter = settings_.ModuleStartJitter.count() > 0
                      ? rt::Duration(static_cast<rt::Duration::rep>(rng() % static_cast<uint64_t>(settings_.ModuleStartJitter.count())))
                      : rt::Duration::zero();
    // The sleep fails when ctx ends; that error joins the others and no further attempt is made.
    if (auto cerr = settings_.Clock->Sleep(ctx, settings_.ModuleStartBackoff * (int64_t{1} << attempt) + jitter)) {
      errs.push_back(cerr);
      break;
    }
  }
  return rt::Join(errs);
}

// Returns success only when the process runs, both modules have accepted their start and the
// permits are set. After a failure part of the way, the process stays in process_ for the next
// Restart, Close or the destructor to stop. An earlier process has to be stopped before the call,
// because process_ is overwritten.
rt::Error ManagerServer::Start(const rt::Context& ctx) {
  lastStartCompleted_ = false;
  logger_->Info(ctx, "starting manager process");
  if (!settings_.StartManager) {
    logger_->Info(ctx, "manager start skipped as per configuration");
    lastStartCompleted_ = true;
    return {};
  }
  if (BaseURL().empty()) {
    SetBaseURL(kFallbackURL);
    logger_->Warn(ctx, "manager URL not set", "defaulting", std::string(kFallbackURL));
  }
  // The port comes from the client's own base URL, so the child listens where the requests will
  // go.
  auto port = URLPort(BaseURL());
  if (!port) return rt::Wrap("starting manager process", rt::Wrap("parsing manager URL", port.error()));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return rt::Wrap("starting manager process", rt::Errorf("creating manager process: pipe: {}", std::strerror(errno)));
  }
  // The reader owns fds[0] and closes it. It also ends when the process cannot be started, because
  // fds[1] is closed below on that path as well.
  readers_.Go([this, fd = fds[0]](const rt::Context&) {
    ReadLog(fd);
    return rt::Error{};
  });
  zelkor::Command cmd;
  cmd.Path = (fs::path(settings_.RootDir) / "bin" / "zelkor-modules").string();
  cmd.Args = {"manager", "--die-with-parent", "--port", *port};
  cmd.Env = ChildEnvironment(settings_.RootDir, environ);
  cmd.Stdout = fds[1];
  cmd.Stderr = STDERR_FILENO;
  auto p = zelkor::NewProcess(ctx, logger_, cmd);
  ::close(fds[1]);  // the reader sees the end of the stream once the child is gone
  if (!p) return rt::Wrap("starting manager process", rt::Wrap("creating manager process", p.error()));
  if (!*p) return rt::New("manager process is nil after start");
  auto proc = *p;
  {
    // Published before the grace period and the module starts, so that StopProcess can find the
    // child if one of those steps fails.
    std::lock_guard lock(procMu_);
    process_ = proc;
  }
  logger_->Info(ctx, "manager process started", "pid", static_cast<int64_t>(proc->Pid()));
  std::optional<std::monostate> exited;
  // Waits for whichever comes first: the child's exit, which is case 0, or the end of the grace
  // period. An early exit, for instance on a port already in use, is thus reported at once instead
  // of after all the module start attempts.
  auto w = rt::Select(ctx, rt::RecvCase(proc->Done(), exited),
                      rt::TimerCase(*settings_.Clock, settings_.Clock->Now() + settings_.StartGrace));
  if (!w) return w.error();
  if (*w == 0) return rt::Wrap("manager process died after start", ErrModuleDied);
  if (auto err = StartModuleRetried(ctx, kModuleLlm)) return rt::Wrap("starting llm module", err);
  if (auto err = StartModuleRetried(ctx, kModuleWeb)) return rt::Wrap("starting web module", err);
  logger_->Info(ctx, "Modules started", "pid", static_cast<int64_t>(proc->Pid()));
  // Set before the permits, so that after a failure there StopModules still sends its stop
  // requests.
  areModulesRunning_.Set(true);
  if (settings_.Permits > 0) {
    logger_->Info(ctx, "setting zelkor permits", "permits", settings_.Permits);
    if (auto err = SetPermits(ctx, settings_.Permits)) {
      logger_->Error(ctx, "failed to set zelkor permits", "error", err, "permits", settings_.Permits);
      return rt::Wrap("setting zelkor permits", err);
    }
    logger_->Info(ctx, "zelkor permits set successfully", "permits", settings_.Permits);
  }
  lastStartCompleted_ = true;
  return {};
}

// Polls until both modules report "running" or the attempts are used up, and marks the manager
// healthy on success. Each poll has its own time-out, so one that hangs uses up one attempt and
// not the whole wait.
rt::Error ManagerServer::Readiness(const rt::Context& ctx) {
  // Kept outside the attempt for the retry log: when a poll fails, the warning shows the states
  // last seen, or empty ones.
  std::string llm, web;
  auto attempt = [&]() -> rt::Error {
    auto [pctx, cancel] = rt::WithTimeout(ctx, settings_.ReadinessPollTimeout);
    auto states = PollStatuses(pctx);
    cancel();
    if (!states) return rt::Wrap("polling initial module statuses", states.error());
    llm = states->first;
    web = states->second;
    if (llm != kModuleRunning) return rt::Errorf("LLM module not running (status: {})", llm);
    if (web != kModuleRunning) return rt::Errorf("Web module not running (status: {})", web);
    MarkHealthy();
    logger_->Info(ctx, "zelkor is ready");
    return {};
  };
  return retry::Retry(attempt, {
                                   retry::WithContext(ctx),
                                   retry::Attempts(settings_.ReadinessAttempts),
                                   retry::Delay(settings_.ReadinessWait),
                                   retry::DelayType(retry::FixedDelay),
                                   retry::LastErrorOnly(true),
                                   retry::WithClock(settings_.Clock),
                                   retry::OnRetry([&](unsigned n, const rt::Error& err) {
                                     if (n >= 3) {
                                       logger_->Warn(ctx, "zelkor manager not started yet", "llm_status", llm,
                                                     "web_status", web, "error", err, "attempt", static_cast<int64_t>(n));
                                     }
                                   }),
                               });
}

void ManagerServer::KeepAlive(const rt::Context& ctx) {
  logger_->Info(ctx, "starting keeping manager process alive");
  const rt::Clock& clock = *settings_.Clock;
  const rt::Duration interval = settings_.KeepAliveInterval;
  // A ticker on the supervision's clock: a poll every interval from the loop's start, however
  // long each poll takes; ticks that pass during a slow poll or a restart fold into one that
  // comes at once.
  rt::SteadyTime tick = clock.Now() + interval;
  for (;;) {
    auto woke = rt::Select(ctx, rt::TimerCase(clock, tick));
    if (!woke || ctx.Done()) return;
    PollOnce(ctx);
    if (ctx.Done()) return;
    const rt::SteadyTime now = clock.Now();
    tick += interval;
    // Skips missed ticks but keeps the rhythm. With an interval of 10 s, a tick due at 10 and a
    // poll that ends at 37, tick goes to 20 and then to 30, which fires at once; the next one is
    // due at 40. The interval check prevents a division by zero.
    if (tick <= now && interval > rt::Duration::zero()) tick += (now - tick) / interval * interval;
  }
}

void ManagerServer::PollOnce(const rt::Context& ctx) {
  const rt::Duration interval = settings_.KeepAliveInterval;
  // The poll should end before the next tick: an interval of 15 s allows 10 s, one of 5.5 s is
  // raised to 1 s, and one of 5 s or less is used whole.
  const rt::Duration pollTimeout = interval <= 5s ? interval : std::max<rt::Duration>(interval - 5s, 1s);
  auto [pctx, cancel] = rt::WithClockDeadline(ctx, settings_.Clock, settings_.Clock->Now() + pollTimeout,
                                              ErrManagerTimeout);
  auto states = PollStatuses(pctx);
  // The request ends with the context's plain error; the poll's own time-out says so.
  const bool timedOut = !states && pctx.Done() && !ctx.Done();
  const rt::Error cause = timedOut ? pctx.Cause() : rt::Error{};
  cancel();
  // A poll cut short by shutdown says nothing about the manager, so it must not cause a restart.
  if (ctx.Done()) return;
  bool running = states && states->first == kModuleRunning && states->second == kModuleRunning;
  if (running && !IsUnhealthy()) {
    logger_->Debug(ctx, "module status check", "llm_status", states->first, "web_status", states->second);
    return;
  }
  // Running modules are enough only if the last Start got to its end. If it failed on the permits,
  // for example, the code goes on to a restart, which sets them again.
  if (running && lastStartCompleted_) {
    // A manager that recovered after a restart whose readiness gave up.
    MarkHealthy();
    logger_->Info(ctx, "zelkor is ready");
    return;
  }
  rt::Error err = states ? rt::Errorf("modules not running (llm: {}, web: {})", states->first, states->second)
                         : states.error();
  if (timedOut && !rt::Is(err, cause)) err = rt::Join(err, cause);
  logger_->Warn(ctx, "failed to poll module statuses", "error", err);
  logger_->Warn(ctx, "restarting manager due to polling failure");
  Restart(ctx);
}

// Health is withdrawn first, so that others stop relying on the manager before it goes down.
// Modules are stopped before the process, which has to be alive to take the requests. A failure is
// only logged, and the next tick of KeepAlive polls again.
void ManagerServer::Restart(const rt::Context& ctx) {
  MarkUnhealthy();
  StopModules(ctx);
  StopProcess(ctx);
  double after = std::chrono::duration<double>(settings_.KeepAliveInterval).count();
  if (auto err = Start(ctx)) {
    logger_->Error(ctx, "failed to restart manager", "error", err);
    logger_->Warn(ctx, "will retry manager restart", "after", after);
    return;
  }
  if (auto err = Readiness(ctx)) {
    logger_->Error(ctx, "manager not ready after restart", "error", err);
    logger_->Warn(ctx, "will retry manager restart", "after", after);
    return;
  }
  logger_->Info(ctx, "manager restarted successfully");
}

void ManagerServer::StopModules(const rt::Context& ctx) {
  if (!areModulesRunning_.Get()) return;
  auto proc = Process();
  // Without a live process there is nobody to answer the stop requests, so only the flag is
  // cleared.
  if (!proc || proc->IsDone()) {
    logger_->Debug(ctx, "manager process already stopped, skipping module stop requests");
    areModulesRunning_.Set(false);
    return;
  }
  // Both requests share one time-out, so a slow LLM stop leaves less time for Web. Failures are
  // only logged, since the callers stop the process next.
  auto [sctx, cancel] = rt::WithTimeout(ctx, settings_.StopModulesTimeout);
  if (auto err = StopModule(sctx, kModuleLlm)) logger_->Warn(ctx, "failed to stop LLM module via manager", "error", err);
  if (auto err = StopModule(sctx, kModuleWeb)) logger_->Warn(ctx, "failed to stop Web module via manager", "error", err);
  cancel();
  areModulesRunning_.Set(false);
}

void ManagerServer::StopProcess(const rt::Context& ctx) {
  std::shared_ptr<zelkor::Process> proc;
  {
    std::lock_guard lock(procMu_);
    // Taking the pointer out under the lock gives the process to one caller alone. A later call,
    // such as the destructor's after Close, finds null and returns; the slow shutdown itself runs
    // without the lock.
    proc = std::exchange(process_, nullptr);
  }
  if (!proc) {
    logger_->Debug(ctx, "manager process is nil, nothing to stop");
    return;
  }
  int pid = proc->Pid();
  proc->GracefulShutdown(ctx, settings_.KillWait);
  auto state = proc->GetExitCode();
  if (!state) {
    logger_->Warn(ctx, "failed to get manager process exit code", "error", state.error());
    return;
  }
  logger_->Debug(ctx, "manager process exited", "pid", static_cast<int64_t>(pid), "success",
                 state->Exited() && state->ExitCode() == 0);
}

rt::Error ManagerServer::Close() {
  // Close takes no context, so it bounds the whole stop with one of its own.
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), settings_.CloseTimeout);
  StopModules(ctx);
  StopProcess(ctx);
  cancel();
  return {};
}

// Logs one line of the manager's output. A JSON object is logged under "data" at the level its
// severity names: "warn" is looked up as "WARN", and a missing or unknown one stays at debug.
// Anything else, including valid JSON such as 42, is logged under "line" at debug.
void LogManagerLine(const rt::Context& ctx, logging::CtxLogger& log, std::string_view raw) {
  std::string text = Trim(raw);
  if (text.empty()) return;
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (!ec && v.is_object()) {
    logging::LogLevel level = logging::LogLevel::kDebug;
    if (const auto* sev = v.as_object().if_contains("severity"); sev && sev->is_string()) {
      std::string upper(sev->as_string());
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      if (auto parsed = logging::ParseLogLevel(upper)) level = *parsed;
    }
    if (level == logging::LogLevel::kFatal) level = logging::LogLevel::kError;  // never ends the node
    log.Log(ctx, level, "manager log", "data", text);
    return;
  }
  log.Debug(ctx, "manager log", "line", text);
}

void ManagerServer::ReadLog(int fd) {
  // Not tied to a caller's context, so that lines the child writes while it shuts down are still
  // logged.
  auto ctx = rt::Context::Background();
  std::string pending;
  char buf[4096];
  auto line = [&](std::string_view raw) { LogManagerLine(ctx, *logger_, raw); };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      line(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // A last line without a newline is logged too; a process that dies suddenly may leave one.
  if (!pending.empty()) line(pending);
  ::close(fd);
}

// Finds the newest executor folder by name, asks its binary for the cache directory and runs the
// precompile only when that directory is missing or empty. Both commands run until they finish or
// ctx ends, so a first start can block the caller for minutes.
rt::Error EnsurePrecompileForHost(const rt::Context& ctx, logging::CtxLogger& log, const std::string& root) {
  auto logger = log.With();
  // The active executor: the byte-wise last "v" folder.
  std::string executorDir = (fs::path(root) / "executor").string();
  std::vector<std::string> versions;
  std::error_code ec;
  for (fs::directory_iterator it(executorDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && it->path().filename().string().starts_with("v")) versions.push_back(it->path().filename().string());
  }
  if (ec) return rt::Wrap("locate active zelkor executor", rt::Errorf("read executor dir {}: {}", utils::Quote(executorDir), ec.message()));
  if (versions.empty()) return rt::Wrap("locate active zelkor executor", rt::Errorf("no executor versions under {}", utils::Quote(executorDir)));
  std::sort(versions.begin(), versions.end());
  std::string executor = (fs::path(executorDir) / versions.back() / "bin" / "zelkor").string();
  if (!fs::exists(executor)) return rt::Wrap("locate active zelkor executor", rt::Errorf("executor binary {} not found", utils::Quote(executor)));

  zelkor::Command info;
  info.Path = executor;
  info.Args = {"precompile", "--info"};
  info.Env = ChildEnvironment(root, environ);
  std::string output;
  std::string dir;
  // All the output is kept for the error text. The first line that is a JSON object with a text
  // precompile_dir sets the directory, and later lines are no longer parsed. Quotes around the
  // value are stripped, so "\"/cache\"" gives /cache.
  auto infoState = RunCollect(ctx, logger, info, [&](std::string_view l) {
    output.append(l).push_back('\n');
    if (!dir.empty() || l.size() > (1u << 20)) return;
    boost::system::error_code jec;
    auto v = json::parse(l, jec);
    if (jec || !v.is_object()) return;
    const auto* pd = v.as_object().if_contains("precompile_dir");
    if (!pd || !pd->is_string()) return;
    std::string d(pd->as_string());
    while (!d.empty() && d.front() == '"') d.erase(0, 1);
    while (!d.empty() && d.back() == '"') d.pop_back();
    dir = d;
  });
  // Exited() is checked as well as the code, because a process ended by a signal has no exit code
  // of its own to judge.
  if (!infoState || !infoState->Exited() || infoState->ExitCode() != 0) {
    return rt::Wrap("query zelkor precompile info", rt::Errorf("run zelkor precompile --info: {}", output));
  }
  if (dir.empty()) return rt::Wrap("query zelkor precompile info", rt::New("precompile_dir not present in zelkor info output"));

  bool populated = false;
  // A missing directory gives false with ec clear and leads on to the precompile. The else branch
  // is for a lookup that itself failed, such as one denied permission.
  if (fs::exists(dir, ec)) {
    // A single entry of any name counts as populated.
    populated = fs::directory_iterator(dir, ec) != fs::directory_iterator();
    if (ec) return rt::Errorf("inspect precompile_dir {}: {}", utils::Quote(dir), ec.message());
  } else if (ec) {
    return rt::Errorf("inspect precompile_dir {}: {}", utils::Quote(dir), ec.message());
  }
  if (populated) {
    log.Debug(ctx, "zelkor precompile cache already populated; skipping", "executor", executor, "dir", dir);
    return {};
  }
  log.Info(ctx, "zelkor: precompiling for host CPU (first start, ~5-10 min)", "executor", executor, "dir", dir);
  auto started = std::chrono::steady_clock::now();
  zelkor::Command run;
  run.Path = executor;
  run.Args = {"precompile"};
  run.Env = ChildEnvironment(root, environ);
  // Progress is passed on line by line while the command runs, so the log shows life during the
  // long wait. Trailing carriage returns and empty lines are dropped.
  auto state = RunCollect(ctx, logger, run, [&](std::string_view l) {
    std::string text(l);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    if (!text.empty()) log.Info(ctx, "zelkor precompile", "line", text);
  });
  if (!state) return rt::Wrap("run zelkor precompile", state.error());
  if (!state->Exited() || state->ExitCode() != 0) return rt::Wrap("run zelkor precompile", rt::New(state->String()));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log.Info(ctx, "zelkor: precompile done", "executor", executor, "elapsed", fmt::format("{}ms", elapsed.count()));
  return {};
}

}  // namespace tw::zelkorglue
