#include "test/peers/zelkor/zelkor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "internal/platform/httpclient/httpclient.hpp"
#include "test/support/ports.hpp"
#include "test/support/program.hpp"

namespace tw::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;


const std::string& StandinDir() {
  static const std::string dir = std::string(TW_SOURCE_DIR) + "/test/standins/zelkor";
  return dir;
}

rt::Result<std::string> Call(const std::string& url, const std::string& method, std::optional<std::string> body) {
  static auto transport = httpclient::NewPooledTransport();
  httpclient::Request req;
  req.method = method;
  req.url = url;
  if (body) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
  req.ctx = ctx;
  auto resp = transport->RoundTrip(req);
  // Cancelled before the result is looked at, so the timer of the context is released on the error
  // paths too.
  cancel();
  if (!resp) return resp.error();
  if (resp->statusCode != 200) return rt::Errorf("{} {}: {} {}", method, url, resp->statusCode, resp->body);
  return resp->body;
}

}  // namespace

bool ZelkorStandin::Available() { return ::access("/usr/bin/python3", X_OK) == 0; }

std::string ZelkorStandin::ContractsDir() { return StandinDir() + "/contracts"; }

// The init text is pasted in unquoted and must itself be valid JSON: [["return", 1]] gives {"toy":
// 1, "init": [["return", 1]], "methods": {}}.
std::vector<uint8_t> ToyContract(std::string_view init) {
  std::string text = R"({"toy": 1, "init": )" + std::string(init) + R"(, "methods": {}})";
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Returns an empty string when no port could be reserved, so callers check for that before using
// the URL.
std::string ZelkorStandin::FreeLoopbackURL() {
  auto port = testsupport::TryReservePort();
  return port ? "http://127.0.0.1:" + std::to_string(*port) : std::string();
}

rt::Error ZelkorStandin::MakeRoot(const std::string& dir, const ZelkorRootSettings& settings) {
  std::vector<std::string> args{"python3", StandinDir() + "/make_root.py", dir};
  for (const auto& v : settings.versions) {
    args.push_back("--version");
    args.push_back(v);
  }
  if (!settings.standinConfig.empty()) {
    args.push_back("--standin-config");
    args.push_back(settings.standinConfig);
  }
  if (settings.precompileFails) args.push_back("--precompile-fails");
  if (settings.precompiled) args.push_back("--precompiled");
  auto pid = testsupport::SpawnLogged(args, "/dev/null");
  if (!pid) return pid.error();
  int status = 0;
  ::waitpid(*pid, &status, 0);
  // The raw wait status is reported, not the exit code: on Linux an exit with code 2 shows as 512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return rt::Errorf("make_root.py failed: status {}", status);
  return {};
}

rt::Result<std::unique_ptr<ZelkorStandin>> ZelkorStandin::Start(const ZelkorStandinSettings& settings) {
  auto logPath = (std::filesystem::temp_directory_path() /
                  ("tw-zelkor-standin-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".log"))
                     .string();
  std::vector<std::string> args{"python3", StandinDir() + "/bin/zelkor-modules", "manager", "--port", "0",
                                "--modules", settings.modules};
  args.insert(args.end(), settings.extraArgs.begin(), settings.extraArgs.end());
  auto pid = testsupport::SpawnLogged(args, logPath);
  if (!pid) return pid.error();
  auto deadline = std::chrono::steady_clock::now() + settings.startTimeout;
  // The object takes over the child before the wait starts, so the error returns below also stop
  // the process and remove its log. Port 0 holds only until the log names the real one.
  std::unique_ptr<ZelkorStandin> out(new ZelkorStandin(*pid, 0, logPath));
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole log is read again on each pass. A line caught half written fails to parse, is
    // skipped, and is tried again 20 ms later.
    std::istringstream lines(testsupport::ReadWholeFile(logPath));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"manager listening\"") == std::string::npos) continue;
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (ec || !v.is_object() || !v.as_object().contains("port")) continue;
      out->port_ = static_cast<uint16_t>(v.as_object().at("port").to_number<int64_t>());
      return out;
    }
    int status = 0;
    // A match means the child is already reaped. Its pid may be reused by the system, so it is
    // cleared to keep the destructor from signalling another process.
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      out->pid_ = -1;
      return rt::Errorf("zelkor stand-in exited before listening: {}", testsupport::ReadWholeFile(logPath));
    }
    std::this_thread::sleep_for(20ms);  // polling the log file for the condition
  }
  return rt::New("zelkor stand-in did not start in time");
}

ZelkorStandin::~ZelkorStandin() {
  Stop();
  std::filesystem::remove(logPath_);
}

std::string ZelkorStandin::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ZelkorStandin::Stop() {
  // Guards repeated calls, and also keeps kill from ever getting -1, which would signal every
  // process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  // 500 polls of 10 ms give the child about five seconds to end by itself before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

rt::Error ZelkorStandin::SetFaults(const std::string& j) const {
  return Call(Url() + "/_control/faults", "POST", j).Err();
}

rt::Error ZelkorStandin::Reset() const { return Call(Url() + "/_control/reset", "POST", "{}").Err(); }

rt::Result<json::value> ZelkorStandin::State() const {
  auto body = Call(Url() + "/_control/state", "GET", std::nullopt);
  if (!body) return body.error();
  return json::parse(*body);
}

rt::Result<std::vector<json::value>> ZelkorStandin::Requests() const {
  auto body = Call(Url() + "/_control/requests", "GET", std::nullopt);
  if (!body) return body.error();
  auto v = json::parse(*body);
  std::vector<json::value> out;
  for (const auto& r : v.at("requests").as_array()) out.push_back(r);
  return out;
}

std::string ZelkorStandin::Log() const { return testsupport::ReadWholeFile(logPath_); }

}  // namespace tw::testing
