#pragma once

// The node's client of the Zelkor manager's HTTP API: modules, status, runs and permits.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/node/infrastructure/zelkor/run.hpp"
#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::zelkorglue {

using zelkor::ManagerRunRequest;
using zelkor::ManagerRunResponse;
using zelkor::ManagerZelkorStatus;
using zelkor::ZelkorID;

inline const rt::Sentinel ErrModuleDied{"Zelkor module died"};
inline const rt::Sentinel ErrInternalError{"Zelkor internal error"};
inline const rt::Sentinel ErrManagerTimeout{"Zelkor manager timeout"};
inline const rt::Sentinel ErrMissingTxData{"missing tx data"};

inline constexpr std::string_view kModuleLlm = "Llm";
inline constexpr std::string_view kModuleWeb = "Web";
inline constexpr std::string_view kModuleRunning = "running";

// Bodies larger than this are refused.
inline constexpr size_t kMaxResponseBody = 64u << 20;

struct ExecutionInfo {
  bool HasResult = false;
  std::string StartedAt;
  std::string StrictDeadline;
  std::string Version;
};

struct PermitsInfo {
  int64_t Current = 0;
  int64_t Max = 0;
};

struct StatusResponse {
  std::map<std::string, ExecutionInfo> Executions;
  std::string LlmModule;
  PermitsInfo Permits;
  std::string WebModule;
};

// Every operation of the manager the glue uses.
class Manager : public zelkor::Manager {
 public:
  virtual rt::Result<std::string> GetModuleStatus(const rt::Context& ctx, std::string_view module) = 0;
  virtual rt::Result<StatusResponse> GetStatus(const rt::Context& ctx) = 0;
  virtual rt::Error SetPermits(const rt::Context& ctx, int64_t permits) = 0;
  // config: a JSON object text, or none for null.
  virtual rt::Error StartModule(const rt::Context& ctx, std::string_view module, std::optional<std::string> config,
                                bool allowEmptyBackends) = 0;
  virtual rt::Error StopModule(const rt::Context& ctx, std::string_view module) = 0;
};

class ManagerClient : public Manager {
 public:
  // One pooled transport for every request; no client-wide time-out (the caller's context
  // bounds each request).
  ManagerClient(logging::CtxLoggerPtr logger, std::string baseURL,
                std::shared_ptr<httpclient::RoundTripper> transport = nullptr);

  rt::Result<ManagerZelkorStatus> GetZelkorStatus(const rt::Context& ctx, ZelkorID id) override;
  rt::Result<std::string> GetModuleStatus(const rt::Context& ctx, std::string_view module) override;
  rt::Result<StatusResponse> GetStatus(const rt::Context& ctx) override;
  rt::Result<ManagerRunResponse> RunZelkor(const rt::Context& ctx, const ManagerRunRequest& req) override;
  rt::Error SetPermits(const rt::Context& ctx, int64_t permits) override;
  rt::Error ShutdownZelkor(const rt::Context& ctx, ZelkorID id, uint64_t waitTimeoutMs) override;
  rt::Error StartModule(const rt::Context& ctx, std::string_view module, std::optional<std::string> config,
                        bool allowEmptyBackends) override;
  rt::Error StopModule(const rt::Context& ctx, std::string_view module) override;
  rt::Error Close() { return {}; }

  // The health probe: the LLM module's state, then the Web module's; every failure is, or
  // wraps, ErrModuleDied.
  rt::Result<std::pair<std::string, std::string>> PollStatuses(const rt::Context& ctx);

  const std::string& BaseURL() const { return baseURL_; }
  // Set before the first request (the supervision's fallback URL).
  void SetBaseURL(std::string url) { baseURL_ = std::move(url); }

 protected:
  logging::CtxLoggerPtr logger_;

 private:
  // One request; the answer's body on a status below 400.
  rt::Result<std::string> Do(const rt::Context& ctx, std::string method, const std::string& path,
                             std::optional<std::string> body, bool json);

  std::shared_ptr<httpclient::RoundTripper> http_;
  std::string baseURL_;
};

}  // namespace tw::zelkorglue
