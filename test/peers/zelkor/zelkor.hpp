#pragma once

// The Zelkor stand-in (test/standins/zelkor) for tests: the manager started on a free
// 127.0.0.1 port and awaited until it logs "manager listening", its control routes (faults,
// state, request log), root folders for the managed mode, and a stop that ends what was
// started.
//
//   auto mgr = testing::ZelkorStandin::Start();
//   ASSERT_TRUE(mgr) << mgr.error().Message();
//   (*mgr)->SetFaults(R"({"run_delay_ms": 500})");

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/platform/rt/error.hpp"

namespace tw::testing {

struct ZelkorStandinSettings {
  std::string modules = "running";  // initial module state
  std::vector<std::string> extraArgs;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(120);  // a hang detector: a loaded machine can take long
};

struct ZelkorRootSettings {
  std::vector<std::string> versions;  // executor versions; none: the stand-in's default
  std::string standinConfig;          // JSON object for config/zelkor-standin.json
  bool precompileFails = false;
  bool precompiled = false;
};

class ZelkorStandin {
 public:
  static rt::Result<std::unique_ptr<ZelkorStandin>> Start(const ZelkorStandinSettings& settings = {});
  // python3 is there to run the stand-in.
  static bool Available();
  // Lays out a root folder R for the managed mode (make_root.py).
  static rt::Error MakeRoot(const std::string& dir, const ZelkorRootSettings& settings = {});
  // The stand-in's contracts folder.
  static std::string ContractsDir();
  // "http://127.0.0.1:P" with a port reserved for this process (testsupport::ReservePort; the
  // managed mode's manager URL).
  static std::string FreeLoopbackURL();

  ~ZelkorStandin();
  ZelkorStandin(const ZelkorStandin&) = delete;
  ZelkorStandin& operator=(const ZelkorStandin&) = delete;

  std::string Url() const;
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // POST /_control/faults with a JSON object (merged; a key set to null removes it).
  rt::Error SetFaults(const std::string& json) const;
  rt::Error Reset() const;
  rt::Result<boost::json::value> State() const;
  // The logged API requests, oldest first.
  rt::Result<std::vector<boost::json::value>> Requests() const;
  // The manager's log lines so far.
  std::string Log() const;

  // SIGINT, then SIGKILL after a while; idempotent.
  void Stop();

 private:
  ZelkorStandin(pid_t pid, uint16_t port, std::string logPath) : pid_(pid), port_(port), logPath_(std::move(logPath)) {}
  pid_t pid_;
  uint16_t port_;
  std::string logPath_;
};

// A toy contract of the stand-in's language with no methods whose constructor runs `init`, the
// JSON text of its steps (e.g. R"([["return", 1]])").
std::vector<uint8_t> ToyContract(std::string_view init);

}  // namespace tw::testing
