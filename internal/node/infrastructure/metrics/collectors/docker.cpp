/*
 * Reads one named container's state and statistics from the Docker Engine API. NewDockerProvider
 * turns the environment into a transport and a base URL. Each query then looks up the container's
 * id by name, fetches a second path with it and decodes the JSON answer. All but the version ping
 * go through Get, which puts the API version in front of the path and turns a non-2xx answer into
 * an error. The version is the only state that changes after construction, and mu_ guards it.
 */
#include "internal/node/infrastructure/metrics/collectors/docker.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdlib>

namespace tw::collectors {
namespace {

namespace json = boost::json;

constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
// 16 * 2^20 = 16777216 bytes, the limit for each answer, the ping included.
constexpr size_t kMaxBodyBytes = 16u << 20;

// An unset variable and an empty one give the same result, which callers treat as not configured.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An absent or null member is 0; a number that is not a non-negative integer is an error.
rt::Result<uint64_t> U64(const json::object* obj, std::string_view key) {
  // A null object counts as an absent one, so a lookup below a missing parent gives 0 without a
  // check at each level.
  if (obj == nullptr) return uint64_t{0};
  auto it = obj->find(key);
  if (it == obj->end() || it->value().is_null()) return uint64_t{0};
  const auto& v = it->value();
  if (v.is_uint64()) return v.get_uint64();
  // Boost.JSON stores an integer that fits as int64 and uses uint64 only above that range, so
  // ordinary counters arrive here and both kinds must be accepted.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return rt::Errorf("\"{}\" is not a counter", key);
}

// Three outcomes: an error for a member of the wrong type, a null pointer for an absent or null
// one, else a pointer into the parsed document. The pointer is valid only while that json::value
// lives.
rt::Result<const json::object*> Obj(const json::object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || it->value().is_null()) return nullptr;
  if (!it->value().is_object()) return rt::Errorf("\"{}\" is not an object", key);
  return &it->value().get_object();
}

// The engine's "message" of a failed answer, else its status.
rt::Error EngineError(const httpclient::Response& resp) {
  // With an error code the parser reports malformed text instead of throwing, so an answer that is
  // not JSON falls back to the status alone.
  json::error_code ec;
  auto v = json::parse(resp.body, ec);
  if (!ec && v.is_object()) {
    if (auto m = v.get_object().find("message"); m != v.get_object().end() && m->value().is_string()) {
      return rt::Errorf("engine answered {}: {}", resp.statusCode, std::string(m->value().get_string()));
    }
  }
  return rt::Errorf("engine answered {}", resp.statusCode);
}

}  // namespace

DockerEnv DockerEnvFromProcess() {
  return DockerEnv{.Host = Env("DOCKER_HOST"),
                   .APIVersion = Env("DOCKER_API_VERSION"),
                   .TLSVerify = Env("DOCKER_TLS_VERIFY"),
                   .CertPath = Env("DOCKER_CERT_PATH")};
}

rt::Result<std::shared_ptr<DockerProvider>> NewDockerProvider(const std::string& containerName, const DockerEnv& env) {
  auto fail = [](rt::Error err) { return rt::Wrap("failed to create Docker client", std::move(err)); };
  const std::string host = env.Host.empty() ? std::string(kDefaultHost) : env.Host;
  httpclient::PooledTransportSettings settings{.tryHTTP2 = false};
  std::string baseURL;
  if (host.starts_with("unix://")) {
    settings.unixSocketPath = host.substr(7);
    if (settings.unixSocketPath.empty() || settings.unixSocketPath[0] != '/') {
      return fail(rt::Errorf("unix socket path of DOCKER_HOST must be absolute: {}", host));
    }
    // The connection goes to the socket path; the host name here only completes the URL.
    baseURL = "http://localhost";
  } else if (host.starts_with("tcp://")) {
    auto ep = httpclient::ParseEndpoint("http://" + host.substr(6));
    if (!ep || ep->host.empty()) return fail(rt::New("DOCKER_HOST: cannot parse the tcp address"));
    const std::string authority = ep->host + (ep->port.empty() ? "" : ":" + ep->port);
    // Any non-empty value turns TLS on, even "0".
    if (!env.TLSVerify.empty()) {
      std::string dir = env.CertPath;
      if (dir.empty()) {
        const std::string home = Env("HOME");
        if (home.empty()) return fail(rt::New("DOCKER_TLS_VERIFY is set but neither DOCKER_CERT_PATH nor HOME is"));
        dir = home + "/.docker";
      }
      settings.caFile = dir + "/ca.pem";
      settings.certFile = dir + "/cert.pem";
      settings.keyFile = dir + "/key.pem";
      baseURL = "https://" + authority;
    } else {
      baseURL = "http://" + authority;
    }
  } else {
    // The text may hold credentials; only its scheme is named.
    auto colon = host.find("://");
    return fail(rt::Errorf("unsupported DOCKER_HOST scheme \"{}\"", colon == std::string::npos ? "" : host.substr(0, colon)));
  }
  return std::make_shared<DockerProvider>(httpclient::NewPooledTransport(settings), std::move(baseURL), env.APIVersion,
                                          containerName);
}

DockerProvider::DockerProvider(std::shared_ptr<httpclient::RoundTripper> transport, std::string baseURL,
                               std::string apiVersion, std::string containerName)
    : transport_(std::move(transport)),
      baseURL_(std::move(baseURL)),
      containerName_(containerName.starts_with('/') ? containerName.substr(1) : std::move(containerName)),
      apiVersion_(std::move(apiVersion)) {}

void DockerProvider::Close() { transport_->CloseIdleConnections(); }

// Gives "/v" plus the configured or negotiated version, or an empty prefix. The lock is not held
// during the ping, so callers that arrive together may each send one; each stores what it was
// told.
rt::Result<std::string> DockerProvider::VersionPrefix(const rt::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!apiVersion_.empty()) return "/v" + apiVersion_;
  }
  // Negotiation: the engine's own version from GET /_ping; until one ping succeeds, requests go
  // without a prefix (the engine's current version).
  auto resp = transport_->RoundTrip(httpclient::Request{
      .method = "GET", .url = baseURL_ + "/_ping", .headers = {}, .body = {}, .ctx = ctx, .maxResponseBody = kMaxBodyBytes});
  // A failed ping is not an error: the request goes on without a prefix, and the next one pings
  // again because nothing was stored.
  if (!resp || resp->statusCode / 100 != 2) return std::string();
  for (const auto& h : resp->headers) {
    // Header names compare without regard to case, and 11 is the length of "API-Version". The
    // value becomes part of a URL path, so only digits and dots are accepted.
    if (h.name.size() == 11 && strncasecmp(h.name.c_str(), "API-Version", 11) == 0 && !h.value.empty() &&
        h.value.find_first_not_of("0123456789.") == std::string::npos) {
      std::lock_guard lock(mu_);
      apiVersion_ = h.value;
      return "/v" + apiVersion_;
    }
  }
  return std::string();
}

rt::Result<std::string> DockerProvider::Get(const rt::Context& ctx, const std::string& path) {
  auto prefix = VersionPrefix(ctx);
  if (!prefix) return prefix.error();
  // The limit goes with the request: an answer that declares or sends more is cut off there.
  auto resp = transport_->RoundTrip(httpclient::Request{
      .method = "GET", .url = baseURL_ + *prefix + path, .headers = {}, .body = {}, .ctx = ctx, .maxResponseBody = kMaxBodyBytes});
  if (!resp && rt::Is(resp.error(), httpclient::ErrResponseTooLarge)) {
    return rt::Errorf("engine answer longer than {} bytes", kMaxBodyBytes);
  }
  if (!resp) return resp.error();
  // Integer division keeps the hundreds: 204 / 100 is 2 and passes, 404 / 100 is 4 and becomes an
  // error.
  if (resp->statusCode / 100 != 2) return EngineError(*resp);
  return std::move(resp->body);
}

rt::Result<std::string> DockerProvider::FindContainer(const rt::Context& ctx) {
  // all=1 lists stopped containers too; without it a stopped one would be reported as not found.
  auto body = Get(ctx, "/containers/json?all=1");
  if (!body) return rt::Wrap("failed to list containers", body.error());
  json::error_code ec;
  auto v = json::parse(*body, ec);
  if (ec || !v.is_array()) return rt::Wrap("failed to list containers", rt::New("the answer is not a JSON array"));
  // The engine lists names with a leading slash, while containerName_ is held without one.
  const std::string slashed = "/" + containerName_;
  for (const auto& c : v.get_array()) {
    if (!c.is_object()) continue;
    const auto& obj = c.get_object();
    auto names = obj.find("Names");
    auto id = obj.find("Id");
    // An entry without usable names or id is skipped, so one odd entry does not fail the whole
    // lookup.
    if (names == obj.end() || !names->value().is_array() || id == obj.end() || !id->value().is_string()) continue;
    for (const auto& n : names->value().get_array()) {
      if (n.is_string() && (n.get_string() == slashed || n.get_string() == containerName_)) {
        return std::string(id->value().get_string());
      }
    }
  }
  // Returned as the sentinel itself, so that IsContainerRunning can tell a missing container from
  // a failed request.
  return rt::Error{ErrContainerNotFound};
}

rt::Result<ContainerStats> DecodeContainerStats(std::string_view body) {
  ContainerStats out;
  if (body.empty()) return out;
  auto bad = [](rt::Error err) { return rt::Wrap("failed to decode container stats", std::move(err)); };
  json::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) return bad(rt::New(ec.message()));
  if (!v.is_object()) return bad(rt::New("the answer is not a JSON object"));
  const json::object* root = &v.get_object();
  if (auto it = root->find("read"); it != root->end() && it->value().is_string()) {
    out.ReadTime = std::string(it->value().get_string());
  }
  // An absent section gives a null pointer and later zeros; only a section of the wrong type fails
  // the decoding.
  auto mem = Obj(root, "memory_stats");
  auto cpu = Obj(root, "cpu_stats");
  auto pre = Obj(root, "precpu_stats");
  if (!mem) return bad(mem.error());
  if (!cpu) return bad(cpu.error());
  if (!pre) return bad(pre.error());
  auto cpuUsage = Obj(*cpu, "cpu_usage");
  auto preUsage = Obj(*pre, "cpu_usage");
  if (!cpuUsage) return bad(cpuUsage.error());
  if (!preUsage) return bad(preUsage.error());
  auto usage = U64(*mem, "usage"), limit = U64(*mem, "limit");
  auto total = U64(*cpuUsage, "total_usage"), system = U64(*cpu, "system_cpu_usage"), cpus = U64(*cpu, "online_cpus");
  auto preTotal = U64(*preUsage, "total_usage"), preSystem = U64(*pre, "system_cpu_usage");
  // Every result is checked here, before any of them is dereferenced below.
  for (const auto* r : {&usage, &limit, &total, &system, &cpus, &preTotal, &preSystem}) {
    if (!*r) return bad(r->error());
  }
  out.MemoryUsageBytes = *usage;
  out.MemoryLimitBytes = *limit;
  if (*limit > 0) out.MemoryPercent = static_cast<double>(*usage) / static_cast<double>(*limit) * 100;
  // The first sample of a container has no earlier values, and a restart can make counters fall.
  // Both leave the percentage at 0, and the comparisons keep the unsigned subtractions from
  // wrapping.
  if (*preTotal != 0 && *preSystem != 0 && *total >= *preTotal && *system >= *preSystem && *cpus != 0) {
    const double cpuDelta = static_cast<double>(*total - *preTotal);
    const double systemDelta = static_cast<double>(*system - *preSystem);
    if (cpuDelta > 0 && systemDelta > 0) {
      // The container's share of the host's CPU time, scaled by the number of CPUs: 200 of 1000
      // units on 4 CPUs gives 200 / 1000 * 4 * 100 = 80 percent.
      const double pct = cpuDelta / systemDelta * static_cast<double>(*cpus) * 100;
      if (std::isfinite(pct) && pct >= 0) out.CPUUsagePercent = pct;
    }
  }
  auto nets = Obj(root, "networks");
  if (!nets) return bad(nets.error());
  if (*nets != nullptr) {
    for (const auto& [name, n] : **nets) {
      if (!n.is_object()) return bad(rt::Errorf("network \"{}\" is not an object", std::string(name)));
      auto rx = U64(&n.get_object(), "rx_bytes"), tx = U64(&n.get_object(), "tx_bytes");
      if (!rx) return bad(rx.error());
      if (!tx) return bad(tx.error());
      out.NetworkRxBytes += *rx;
      out.NetworkTxBytes += *tx;
    }
  }
  return out;
}

// The id is looked up on every call, so a container recreated under the same name is found again.
// With stream=false the engine sends one sample and ends the answer.
rt::Result<ContainerStats> DockerProvider::GetContainerStats(const rt::Context& ctx) {
  auto id = FindContainer(ctx);
  if (!id) return id.error();
  auto body = Get(ctx, "/containers/" + *id + "/stats?stream=false");
  if (!body) return rt::Wrap(fmt::format("failed to get stats for container {}", containerName_), body.error());
  return DecodeContainerStats(*body);
}

rt::Result<bool> DockerProvider::IsContainerRunning(const rt::Context& ctx) {
  auto id = FindContainer(ctx);
  if (!id) {
    if (rt::Is(id.error(), ErrContainerNotFound)) return false;
    return id.error();
  }
  auto body = Get(ctx, "/containers/" + *id + "/json");
  if (!body) return rt::Wrap("failed to inspect container", body.error());
  json::error_code ec;
  auto v = json::parse(*body, ec);
  if (ec || !v.is_object()) return rt::Wrap("failed to inspect container", rt::New("the answer is not a JSON object"));
  auto state = Obj(&v.get_object(), "State");
  if (!state || *state == nullptr) return rt::Wrap("failed to inspect container", rt::New("no \"State\" object"));
  auto running = (*state)->find("Running");
  // A "Running" member that is absent or not a boolean reads as not running, with no error.
  return running != (*state)->end() && running->value().is_bool() && running->value().get_bool();
}

}  // namespace tw::collectors
