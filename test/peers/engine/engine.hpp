#pragma once

// The container-engine stand-in (test/standins/engine) for tests: started on a Unix socket in
// a private temporary folder and awaited until it logs "engine listening", its control routes,
// and a stop that ends what was started.
//
//   auto engine = testing::EngineStandin::Start();
//   ASSERT_TRUE(engine) << engine.error().Message();
//   (*engine)->SetContainers(R"({"containers": [{"id": "c1", "names": ["/x"], "running": true}]})");
//   setenv("DOCKER_HOST", (*engine)->DockerHost().c_str(), 1);

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::testing {

class EngineStandin {
 public:
  static rt::Result<std::unique_ptr<EngineStandin>> Start(const std::string& apiVersion = "1.43");

  ~EngineStandin();
  EngineStandin(const EngineStandin&) = delete;
  EngineStandin& operator=(const EngineStandin&) = delete;

  const std::string& Socket() const { return socket_; }
  std::string DockerHost() const { return "unix://" + socket_; }

  // POST /_control/containers with {"containers": [...]}.
  rt::Error SetContainers(const std::string& json) const { return Control("/_control/containers", json); }
  // POST /_control/container: adds or replaces one container by its id.
  rt::Error PutContainer(const std::string& spec) const { return Control("/_control/container", spec); }
  // POST /_control/faults, e.g. {"stats": "empty"}; a route set to null is cleared.
  rt::Error SetFaults(const std::string& json) const { return Control("/_control/faults", json); }
  rt::Error Reset() const { return Control("/_control/reset", "{}"); }
  // Engine API requests answered or pending since the last reset.
  rt::Result<int64_t> RequestCount() const;

  // SIGTERM, then SIGKILL after a while; idempotent. The socket goes with it.
  void Stop();

 private:
  EngineStandin(pid_t pid, std::string dir);
  rt::Error Control(const std::string& path, const std::string& body) const;

  pid_t pid_;
  std::string dir_, socket_, logPath_;
  std::shared_ptr<httpclient::RoundTripper> transport_;
};

}  // namespace tw::testing
