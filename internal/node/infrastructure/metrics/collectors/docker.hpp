#pragma once

// The statistics of one named container, read from the container engine's HTTP API
// (Docker Engine API) on its Unix socket or over TCP.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::collectors {

inline const rt::Sentinel ErrContainerNotFound{"container not found"};

// One statistics sample of a container.
struct ContainerStats {
  double CPUUsagePercent = 0;  // percent of one CPU; several CPUs give more than 100
  uint64_t CPUSystemTime = 0;  // left 0
  uint64_t CPUUserTime = 0;    // left 0
  uint64_t MemoryUsageBytes = 0;
  uint64_t MemoryLimitBytes = 0;
  double MemoryPercent = 0;     // usage / limit * 100; 0 when the limit is 0
  uint64_t NetworkRxBytes = 0;  // cumulative, summed over the container's networks
  uint64_t NetworkTxBytes = 0;
  std::string ReadTime{};  // the engine's "read" time stamp, as it gives it
};

class Docker {
 public:
  virtual ~Docker() = default;
  virtual void Close() = 0;
  virtual rt::Result<ContainerStats> GetContainerStats(const rt::Context& ctx) = 0;
  // A container that does not exist is not running, with no error.
  virtual rt::Result<bool> IsContainerRunning(const rt::Context& ctx) = 0;
};

// The engine's standard client environment.
struct DockerEnv {
  std::string Host{};        // DOCKER_HOST; empty: unix:///var/run/docker.sock
  std::string APIVersion{};  // DOCKER_API_VERSION; empty: negotiated from GET /_ping
  std::string TLSVerify{};   // DOCKER_TLS_VERIFY; non-empty: TLS with the certificates below
  std::string CertPath{};    // DOCKER_CERT_PATH; empty: ~/.docker
};
DockerEnv DockerEnvFromProcess();

class DockerProvider final : public Docker {
 public:
  DockerProvider(std::shared_ptr<httpclient::RoundTripper> transport, std::string baseURL, std::string apiVersion,
                 std::string containerName);

  void Close() override;
  rt::Result<ContainerStats> GetContainerStats(const rt::Context& ctx) override;
  rt::Result<bool> IsContainerRunning(const rt::Context& ctx) override;

 private:
  // The id of the first container named containerName (with or without the leading "/").
  rt::Result<std::string> FindContainer(const rt::Context& ctx);
  // One GET below the API version prefix: the body of a 2xx answer.
  rt::Result<std::string> Get(const rt::Context& ctx, const std::string& path);
  rt::Result<std::string> VersionPrefix(const rt::Context& ctx);

  std::shared_ptr<httpclient::RoundTripper> transport_;
  std::string baseURL_;
  std::string containerName_;
  std::mutex mu_;           // guards apiVersion_
  std::string apiVersion_;  // empty until configured or negotiated
};

// Reads the address, API version and TLS settings from env; contacts nothing. A DOCKER_HOST
// that cannot be used fails with "failed to create Docker client" around the reason.
rt::Result<std::shared_ptr<DockerProvider>> NewDockerProvider(const std::string& containerName,
                                                              const DockerEnv& env = DockerEnvFromProcess());

// Decodes one engine statistics body; an empty body is a sample of zeros.
rt::Result<ContainerStats> DecodeContainerStats(std::string_view body);

}  // namespace tw::collectors
