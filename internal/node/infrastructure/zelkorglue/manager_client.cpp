/*
 * Talks to the manager over HTTP: it starts and stops modules, runs and shuts down zelkors, reads
 * their status and sets permits. Every call goes through Do, which builds the request, limits the
 * answer's size and turns status codes from 400 up into errors. Answers that are read go through
 * Unmarshal, which parses the JSON and lets a callback fill the result, while the public methods
 * add the name of the operation to any error. Requests are JSON except for the run request, whose
 * body is an encoded calldata map.
 */
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"

#include <boost/json.hpp>

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/utils/masker/masker.hpp"

namespace tw::zelkorglue {
namespace {

namespace json = boost::json;
namespace cd = zelkorcalldata;

// Splits the 256-bit value into four 64-bit limbs, least significant first. For example 2^64 + 5
// becomes {5, 1, 0, 0}. The false marks the number as not negative.
cd::Integer ToInteger(const eth::U256& v) {
  std::vector<uint64_t> limbs(4);
  for (size_t i = 0; i < 4; ++i) limbs[i] = static_cast<uint64_t>(v >> (64 * i));
  return cd::Integer::FromLimbs(false, std::move(limbs));
}

// Builds the map that becomes the body of a run request. The timestamp goes in twice, as the
// message's datetime and at the top level. Without code the key is still present and holds an
// empty Value.
cd::Map RequestMap(const ManagerRunRequest& req) {
  cd::Map message{
      {"contract_address", cd::Value(req.Msg.ContractAddress)},
      {"sender_address", cd::Value(req.Msg.SenderAddress)},
      {"origin_address", cd::Value(req.Msg.OriginAddress)},
      {"chain_id", cd::Value(req.Msg.ChainID.str())},
      {"value", cd::Value(ToInteger(req.Msg.Value))},
      {"is_init", cd::Value(req.Msg.IsInit)},
      {"datetime", cd::Value(req.Timestamp)},
  };
  // The arguments keep their order.
  cd::Array extra;
  for (const auto& a : req.ExtraArgs) extra.push_back(cd::Value(a));
  cd::Map out{
      {"major", cd::Value(0)},
      {"message", cd::Value(std::move(message))},
      {"is_sync", cd::Value(req.IsSync)},
      {"capture_output", cd::Value(req.CaptureOutput)},
      {"host_data", cd::Value(req.HostData)},
      {"max_execution_minutes", cd::Value(req.MaxExecutionMinutes)},
      {"timestamp", cd::Value(req.Timestamp)},
      {"host", cd::Value(req.Host)},
      {"extra_args", cd::Value(std::move(extra))},
      {"storage_pages", cd::Value(req.StoragePagesLimit)},
      {"code", req.Code ? cd::Value(*req.Code) : cd::Value()},
      {"calldata", cd::Value(req.Msg.Calldata)},
  };
  // A run with permissions (the schema query's read-only "r") tells the manager; a transaction
  // run has none and sends the twelve keys alone.
  if (!req.Permissions.empty()) out.emplace("permissions", cd::Value(req.Permissions));
  return out;
}

// The request map for a log line: the admin token inside host_data masked.
std::string MaskedRequest(cd::Map m) {
  // The map is this function's own copy, so overwriting host_data here leaves the request that is
  // sent untouched. The key must be present and hold a string, as RequestMap ensures.
  auto& hostData = *m["host_data"].Get<std::string>();
  boost::system::error_code ec;
  auto v = json::parse(hostData, ec);
  if (!ec && v.is_object()) {
    if (auto* tok = v.as_object().if_contains("admin_token"); tok && tok->is_string()) {
      *tok = masker::Default().Password(std::string(tok->as_string()));
    }
    hostData = json::serialize(v);
  } else {
    // Text that is not a JSON object cannot be searched for the token, so the whole string goes
    // through the masker.
    hostData = masker::Default().Password(hostData);
  }
  return cd::Value(std::move(m)).String();
}

// Parses the body and hands it to fill, which returns an error when the shape is wrong. Both kinds
// of failure take the same path: one log line with the raw body, then an error with a common
// prefix.
template <class T>
rt::Result<T> Unmarshal(const rt::Context& ctx, logging::CtxLogger& log, const std::string& body,
                        const std::function<rt::Error(const json::value&, T&)>& fill) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  rt::Error err;
  // Value-initialized, so fields that fill does not touch keep their defaults.
  T out{};
  if (ec) {
    err = rt::New(ec.message());
  } else {
    err = fill(v, out);
  }
  if (err) {
    log.Error(ctx, "failed to unmarshal response", "body", std::vector<uint8_t>(body.begin(), body.end()), "error", err);
    return rt::Wrap("unmarshaling response", err);
  }
  return out;
}

// A missing key or a null leaves out unchanged and is no error; only a value of another type is
// refused. Uint and Int follow the same rule.
rt::Error Str(const json::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return rt::Errorf("json: {} is not a string", key);
  out = std::string(v->as_string());
  return {};
}

rt::Error Uint(const json::object& o, std::string_view key, uint64_t& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  // Boost.JSON stores a parsed integer as int64 when it fits and as uint64 only above that, so 7
  // arrives as int64 and 2^63 as uint64. Both kinds have to be accepted here.
  if (v->is_uint64()) {
    out = v->as_uint64();
  } else if (v->is_int64() && v->as_int64() >= 0) {
    out = static_cast<uint64_t>(v->as_int64());
  } else {
    return rt::Errorf("json: {} is not an unsigned integer", key);
  }
  return {};
}

// Numbers written with a fraction or exponent are parsed as doubles and refused, even 1.0.
rt::Error Int(const json::object& o, std::string_view key, int64_t& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_int64() && !v->is_uint64()) return rt::Errorf("json: {} is not an integer", key);
  out = v->to_number<int64_t>();
  return {};
}

// Sets out to point into v without copying, so v must outlive every use of the pointer.
rt::Error Object(const json::value& v, const json::object*& out) {
  if (!v.is_object()) return rt::New("json: not an object");
  out = &v.as_object();
  return {};
}

rt::Result<json::object> ObjectAnswer(const rt::Context& ctx, logging::CtxLogger& log, const std::string& body) {
  return Unmarshal<json::object>(ctx, log, body, [](const json::value& v, json::object& out) {
    const json::object* o = nullptr;
    TW_RETURN_IF_ERROR(Object(v, o));
    // Copied because the parsed value is local to Unmarshal and is gone once it returns.
    out = *o;
    return rt::Error{};
  });
}

// An answer that is only logged must still be a JSON object: a 2xx with anything else is no
// answer of the manager's.
rt::Error AnObject(const rt::Context& ctx, logging::CtxLogger& log, const std::string& body) {
  auto obj = ObjectAnswer(ctx, log, body);
  return obj ? rt::Error{} : obj.error();
}

}  // namespace

// A null transport means the client makes its own pooled one. The logger must not be null, since
// it is used right here to derive the component logger.
ManagerClient::ManagerClient(logging::CtxLoggerPtr logger, std::string baseURL,
                             std::shared_ptr<httpclient::RoundTripper> transport)
    : logger_(logger->With("component", "ZelkorManager")),
      http_(transport ? std::move(transport) : httpclient::NewPooledTransport()),
      baseURL_(std::move(baseURL)) {}

// Sends one request and returns the raw body of any answer with a status below 400. The json flag
// only controls the Content-Type header; the body has to be serialized by the caller.
rt::Result<std::string> ManagerClient::Do(const rt::Context& ctx, std::string method, const std::string& path,
                                          std::optional<std::string> body, bool json) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = baseURL_ + path;
  req.ctx = ctx;
  // Has to come before the body is moved into the request.
  if (body && json) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  req.maxResponseBody = kMaxResponseBody;
  logger_->Debug(ctx, "manager request", "method", req.method, "url", httpclient::RedactURL(baseURL_) + path);
  auto resp = http_->RoundTrip(req);
  // A transport that enforces the limit itself reports it through this error, which is given the
  // same text as the check further down.
  if (!resp && rt::Is(resp.error(), httpclient::ErrResponseTooLarge)) {
    return rt::Wrap("reading response body", rt::Errorf("body larger than {} bytes", kMaxResponseBody));
  }
  if (!resp) return rt::Wrap("executing request", resp.error());
  // Covers a transport that hands over an oversized answer without an error. The limit is cast to
  // a signed type so that a negative contentLength does not count as huge.
  if (resp->contentLength > static_cast<int64_t>(kMaxResponseBody) || resp->body.size() > kMaxResponseBody) {
    return rt::Wrap("reading response body", rt::Errorf("body larger than {} bytes", kMaxResponseBody));
  }
  // The answer's body becomes part of the error text, so the manager's own explanation reaches the
  // caller.
  if (resp->statusCode >= 400) return rt::Errorf("manager request failed: {} {}", resp->statusCode, resp->body);
  return std::move(resp->body);
}

// The optional config is JSON text that is embedded as a value, not as a string. Text that does
// not parse fails before anything is sent.
rt::Error ManagerClient::StartModule(const rt::Context& ctx, std::string_view module, std::optional<std::string> config,
                                     bool allowEmptyBackends) {
  json::object body{{"module_type", module}, {"allow_empty_backends", allowEmptyBackends}};
  // The key is sent as null when there is no config, so the request has the same three keys either
  // way.
  body["config"] = nullptr;
  if (config) {
    boost::system::error_code ec;
    auto c = json::parse(*config, ec);
    if (ec) return rt::Wrapf(rt::Wrap("marshaling request body", rt::New(ec.message())), "starting module {}", module);
    body["config"] = std::move(c);
  }
  auto resp = Do(ctx, "POST", "/module/start", json::serialize(body), true);
  // Transport failures and answers that are not an object are merged into one error, so both are
  // logged and wrapped alike.
  rt::Error err = resp ? AnObject(ctx, *logger_, *resp) : resp.error();
  if (err) {
    logger_->Debug(ctx, "module start failed", "type", std::string(module), "error", err);
    return rt::Wrapf(err, "starting module {}", module);
  }
  logger_->Debug(ctx, "module started", "type", std::string(module), "response", *resp);
  return {};
}

// Unlike StartModule, leaves logging of a failed request to the caller.
rt::Error ManagerClient::StopModule(const rt::Context& ctx, std::string_view module) {
  json::object body{{"module_type", module}};
  auto resp = Do(ctx, "POST", "/module/stop", json::serialize(body), true);
  if (!resp) return rt::Wrapf(resp.error(), "stopping module {}", module);
  if (auto err = AnObject(ctx, *logger_, *resp)) return rt::Wrapf(err, "stopping module {}", module);
  logger_->Debug(ctx, "module stopped", "type", std::string(module), "response", *resp);
  return {};
}

// Fetches the full status and picks out the one field for the module. The module name is checked
// after the request, so an unknown name still costs a round trip and a failed request is reported
// first.
rt::Result<std::string> ManagerClient::GetModuleStatus(const rt::Context& ctx, std::string_view module) {
  auto resp = Do(ctx, "GET", "/status", std::nullopt, false);
  if (!resp) return rt::Wrap("getting module status", resp.error());
  auto obj = ObjectAnswer(ctx, *logger_, *resp);
  if (!obj) return rt::Wrap("getting module status", obj.error());
  std::string key;
  if (module == kModuleLlm) {
    key = "llm_module";
  } else if (module == kModuleWeb) {
    key = "web_module";
  } else {
    return rt::Errorf("unknown module type: {}", module);
  }
  const auto* v = obj->if_contains(key);
  // Stricter than GetStatus: a missing or null field is an error here, while GetStatus leaves it
  // empty.
  if (v == nullptr || !v->is_string()) return rt::Errorf("invalid status response for module {}", module);
  return std::string(v->as_string());
}

rt::Result<StatusResponse> ManagerClient::GetStatus(const rt::Context& ctx) {
  auto resp = Do(ctx, "GET", "/status", std::nullopt, false);
  if (!resp) return rt::Wrap("getting status", resp.error());
  auto out = Unmarshal<StatusResponse>(ctx, *logger_, *resp, [](const json::value& v, StatusResponse& s) -> rt::Error {
    const json::object* o = nullptr;
    TW_RETURN_IF_ERROR(Object(v, o));
    TW_RETURN_IF_ERROR(Str(*o, "llm_module", s.LlmModule));
    TW_RETURN_IF_ERROR(Str(*o, "web_module", s.WebModule));
    // Permits and executions may be missing or null, which leaves their defaults; any other value
    // that is not an object fails the whole answer.
    if (const auto* p = o->if_contains("permits"); p && !p->is_null()) {
      const json::object* po = nullptr;
      TW_RETURN_IF_ERROR(Object(*p, po));
      TW_RETURN_IF_ERROR(Int(*po, "current", s.Permits.Current));
      TW_RETURN_IF_ERROR(Int(*po, "max", s.Permits.Max));
    }
    if (const auto* e = o->if_contains("executions"); e && !e->is_null()) {
      const json::object* eo = nullptr;
      TW_RETURN_IF_ERROR(Object(*e, eo));
      for (const auto& [id, info] : *eo) {
        const json::object* io = nullptr;
        TW_RETURN_IF_ERROR(Object(info, io));
        ExecutionInfo ei;
        // A has_result that is missing or not a boolean is passed over without an error.
        if (const auto* hr = io->if_contains("has_result"); hr && hr->is_bool()) ei.HasResult = hr->as_bool();
        TW_RETURN_IF_ERROR(Str(*io, "started_at", ei.StartedAt));
        TW_RETURN_IF_ERROR(Str(*io, "strict_deadline", ei.StrictDeadline));
        TW_RETURN_IF_ERROR(Str(*io, "version", ei.Version));
        // Keyed by the execution's id exactly as the answer spells it.
        s.Executions.emplace(std::string(id), std::move(ei));
      }
    }
    return {};
  });
  if (!out) return rt::Wrap("getting status", out.error());
  return out;
}

// Returns once the manager has answered with an id; GetZelkorStatus takes an id to fetch the
// output.
rt::Result<ManagerRunResponse> ManagerClient::RunZelkor(const rt::Context& ctx, const ManagerRunRequest& req) {
  cd::Map m = RequestMap(req);
  // The level is tested first because masking copies the whole map, code and calldata included,
  // and turns it into text.
  if (logger_->IsLevelEnabled(logging::LogLevel::kDebug)) {
    logger_->Debug(ctx, "Running Zelkor with request", "request", MaskedRequest(m));
  }
  // Encodes the unmasked map, as the log line above worked on a copy.
  auto body = cd::Encode(m);
  if (!body) return rt::Wrap("running zelkor", rt::Wrap("encoding calldata", body.error()));
  // The encoded bytes are carried in a std::string, which may hold zero bytes, and go out without
  // a JSON Content-Type.
  auto resp = Do(ctx, "POST", "/zelkor/run", std::string(body->begin(), body->end()), false);
  if (!resp) return rt::Wrap("running zelkor", resp.error());
  auto out = Unmarshal<ManagerRunResponse>(ctx, *logger_, *resp, [](const json::value& v, ManagerRunResponse& r) -> rt::Error {
    const json::object* o = nullptr;
    TW_RETURN_IF_ERROR(Object(v, o));
    TW_RETURN_IF_ERROR(Str(*o, "result", r.Result));
    return Uint(*o, "id", r.ID);
  });
  if (!out) return rt::Wrap("running zelkor", out.error());
  logger_->Debug(ctx, "zelkor started", "id", out->ID);
  return out;
}

// Returns the output the manager holds for a run, with the id taken from the answer and not from
// the argument.
rt::Result<ManagerZelkorStatus> ManagerClient::GetZelkorStatus(const rt::Context& ctx, ZelkorID id) {
  auto resp = Do(ctx, "GET", fmt::format("/zelkor/{}", id), std::nullopt, false);
  if (!resp) return rt::Wrapf(resp.error(), "getting zelkor status for {}", id);
  auto out = Unmarshal<ManagerZelkorStatus>(ctx, *logger_, *resp, [](const json::value& v, ManagerZelkorStatus& s) -> rt::Error {
    const json::object* o = nullptr;
    TW_RETURN_IF_ERROR(Object(v, o));
    TW_RETURN_IF_ERROR(Uint(*o, "zelkor_id", s.ID));
    const auto* st = o->if_contains("status");
    // Not an error: the result comes back with its Status field untouched, which callers have to
    // tell apart from an output with empty streams.
    if (st == nullptr || st->is_null()) return {};
    const json::object* so = nullptr;
    TW_RETURN_IF_ERROR(Object(*st, so));
    zelkor::ZelkorOutput output;
    TW_RETURN_IF_ERROR(Str(*so, "stdout", output.Stdout));
    TW_RETURN_IF_ERROR(Str(*so, "stderr", output.Stderr));
    if (const auto* logs = so->if_contains("zelkor_log"); logs && !logs->is_null()) {
      if (!logs->is_array()) return rt::New("json: zelkor_log is not an array");
      for (const auto& entry : logs->as_array()) {
        if (!entry.is_object()) return rt::New("json: zelkor_log entry is not an object");
        // Each log entry must be an object and is kept as its own JSON text, in the order of the
        // array.
        output.ZelkorLog.push_back(json::serialize(entry));
      }
    }
    // Assigned only after every field was read, so a malformed answer never leaves a half-filled
    // output.
    s.Status = std::move(output);
    return {};
  });
  if (!out) return rt::Wrapf(out.error(), "getting zelkor status for {}", id);
  return out;
}

// The wait time goes to the manager in the query string. The answer's body is ignored, so any
// status below 400 counts as accepted, and the log line speaks of a request and not of a finished
// shutdown.
rt::Error ManagerClient::ShutdownZelkor(const rt::Context& ctx, ZelkorID id, uint64_t waitTimeoutMs) {
  auto resp = Do(ctx, "DELETE", fmt::format("/zelkor/{}?wait_timeout_ms={}", id, waitTimeoutMs), std::nullopt, false);
  if (!resp) return rt::Wrap(fmt::format("shutting down zelkor {}", id), resp.error());
  logger_->Debug(ctx, "zelkor shutdown requested", "id", id, "timeout_ms", waitTimeoutMs);
  return {};
}

// The value is sent as given, with no range check on this side.
rt::Error ManagerClient::SetPermits(const rt::Context& ctx, int64_t permits) {
  json::object body{{"permits", permits}};
  auto resp = Do(ctx, "POST", "/permits", json::serialize(body), true);
  if (!resp) return rt::Wrap("setting permits", resp.error());
  if (auto err = AnObject(ctx, *logger_, *resp)) return rt::Wrap("setting permits", err);
  logger_->Debug(ctx, "permits set", "permits", permits, "response", *resp);
  return {};
}

// Returns the LLM status first and the Web status second, from two separate requests, so the pair
// is not one snapshot. A failure of either is joined with ErrModuleDied, which means an
// unreachable manager is reported in the same way as a dead module.
rt::Result<std::pair<std::string, std::string>> ManagerClient::PollStatuses(const rt::Context& ctx) {
  auto llm = GetModuleStatus(ctx, kModuleLlm);
  // Returns at once, so the Web module is not asked after the LLM query has failed.
  if (!llm) return rt::Join(llm.error(), ErrModuleDied);
  auto web = GetModuleStatus(ctx, kModuleWeb);
  if (!web) {
    logger_->Error(ctx, "failed to get Web module status", "error", web.error());
    return rt::Join(web.error(), ErrModuleDied);
  }
  return std::pair{*llm, *web};
}

}  // namespace tw::zelkorglue
