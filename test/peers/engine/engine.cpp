#include "test/peers/engine/engine.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "test/support/program.hpp"

namespace tw::testing {

using namespace std::chrono_literals;

// Members are initialised in the order the class declares them, so dir_ must be declared before
// socket_ and logPath_, and socket_ before transport_.
EngineStandin::EngineStandin(pid_t pid, std::string dir)
    : pid_(pid),
      dir_(std::move(dir)),
      socket_(dir_ + "/engine.sock"),
      logPath_(dir_ + "/engine.log"),
      transport_(httpclient::NewPooledTransport({.tryHTTP2 = false, .unixSocketPath = socket_})) {}

rt::Result<std::unique_ptr<EngineStandin>> EngineStandin::Start(const std::string& apiVersion) {
  char tmpl[] = "/tmp/tw-engine-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return rt::Errorf("mkdtemp: {}", std::strerror(errno));
  // Created before the spawn with pid -1, so that each early return below destroys it and removes
  // the directory; Stop does nothing while the pid is not positive.
  std::unique_ptr<EngineStandin> out(new EngineStandin(-1, tmpl));
  auto pid = testsupport::SpawnLogged({"python3", std::string(TW_SOURCE_DIR) + "/test/standins/engine/engine.py",
                                       "--socket", out->socket_, "--api-version", apiVersion},
                                      out->logPath_);
  if (!pid) return pid.error();
  out->pid_ = *pid;
  // A hang detector only: an exit before listening ends the wait at once, and a loaded machine
  // can take long to start the interpreter.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testsupport::ReadWholeFile(out->logPath_).find("\"engine listening\"") != std::string::npos) return out;
    int status = 0;
    if (::waitpid(out->pid_, &status, WNOHANG) == out->pid_) {
      // The child is already reaped, so its pid is cleared to keep Stop from signalling a number
      // the system may have reused. The log is read for the message before the destructor deletes
      // it.
      out->pid_ = -1;
      return rt::Errorf("engine stand-in exited before listening: {}", testsupport::ReadWholeFile(out->logPath_));
    }
    std::this_thread::sleep_for(20ms);  // polling the log file for the condition
  }
  // Returning drops the handle, whose destructor ends the child that is still running.
  return rt::New("engine stand-in did not start in time");
}

EngineStandin::~EngineStandin() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void EngineStandin::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // With WNOHANG, 0 means the child still runs. A reaped child or an error ends the loop; after 10
  // s SIGKILL and a blocking wait finish it.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);  // waiting for the exit, bounded by the deadline
  }
  pid_ = -1;
}

// The host in the URL only completes it: the connection goes to the Unix socket, and path selects
// the endpoint. Any status but 200 becomes an error carrying the reply's body.
rt::Error EngineStandin::Control(const std::string& path, const std::string& body) const {
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
  auto resp = transport_->RoundTrip(httpclient::Request{.method = "POST",
                                                        .url = "http://localhost" + path,
                                                        .headers = {{"Content-Type", "application/json"}},
                                                        .body = body,
                                                        .ctx = ctx});
  cancel();
  if (!resp) return resp.error();
  if (resp->statusCode != 200) return rt::Errorf("POST {}: {} {}", path, resp->statusCode, resp->body);
  return {};
}

rt::Result<int64_t> EngineStandin::RequestCount() const {
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
  auto resp = transport_->RoundTrip(
      httpclient::Request{.method = "GET", .url = "http://localhost/_control/requests", .headers = {}, .body = {}, .ctx = ctx});
  cancel();
  if (!resp) return resp.error();
  boost::system::error_code ec;
  auto v = boost::json::parse(resp->body, ec);
  // The reply must be a JSON object with a "count" member: {"count":3} gives 3, while an array is
  // refused.
  if (ec || !v.is_object() || !v.as_object().contains("count")) return rt::New("bad request log");
  return v.as_object().at("count").to_number<int64_t>();
}

}  // namespace tw::testing
