/*
 * Wraps handlers with exception recovery, cross-origin headers and request logging, and finds the
 * client address behind proxies. Each factory prepares its settings once and shares them, as const
 * where they are lists, with the handlers it makes. Those run per request around next, and what
 * they do after next returns depends on whether the response is written, deferred or still owed
 * for an error.
 */
#include "internal/platform/http/middleware.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/rt/panic.hpp"

namespace tw::http {
namespace {

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ",";
    out += i;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Middleware Recover(logging::LoggerPtr logger) {
  if (!logger) logger = logging::NewNoLogger();
  return [logger](Handler next) -> Handler {
    return [logger, next = std::move(next)](Request& req, Response& res) -> rt::Error {
      try {
        return next(req, res);
      } catch (...) {
        // Must be read inside the catch block, while there is a current exception. The reset below
        // also puts committed back to false, so the returned error is what gets answered.
        auto info = rt::DescribeCurrentException();
        rt::Error err = rt::New(info.value);
        logger->Error("[PANIC RECOVER]", "error", err, "stack", info.stack);
        // Nothing has reached the client yet: the error answer replaces what was written.
        res = Response{};
        return err;
      }
    };
  };
}

Middleware CORS(CORSSettings settings) {
  // No configured origins means every origin.
  if (settings.allowOrigins.empty()) settings.allowOrigins = {"*"};
  auto s = std::make_shared<const CORSSettings>(std::move(settings));
  auto methods = std::make_shared<const std::string>(JoinComma(s->allowMethods));
  auto headers = std::make_shared<const std::string>(JoinComma(s->allowHeaders));
  auto expose = std::make_shared<const std::string>(JoinComma(s->exposeHeaders));
  return [s, methods, headers, expose](Handler next) -> Handler {
    return [s, methods, headers, expose, next = std::move(next)](Request& req, Response& res) -> rt::Error {
      std::string_view origin = req.headers.Get("Origin");
      // Any OPTIONS request counts as a preflight and ends here with 204; next does not see it.
      bool preflight = req.method == "OPTIONS";
      // Added ahead of the branches, so that answers without an allowed origin carry it too and a
      // cache keeps the answers for different origins apart.
      res.headers.Add("Vary", "Origin");
      if (origin.empty()) {
        if (!preflight) return next(req, res);
        res.NoContent(204);
        return {};
      }
      std::string allowOrigin;
      for (const auto& o : s->allowOrigins) {
        if (o == "*" && s->allowCredentials) {
          allowOrigin = std::string(origin);
          break;
        }
        if (o == "*" || EqualFold(o, origin)) {
          // A listed origin is answered as the request spelled it, since the comparison ignores
          // case.
          allowOrigin = o == "*" ? "*" : std::string(origin);
          break;
        }
      }
      // An unlisted origin is not refused: the handler still runs, and the browser withholds the
      // answer from the page because the allow header is missing.
      if (allowOrigin.empty()) {
        if (!preflight) return next(req, res);
        res.NoContent(204);
        return {};
      }
      // Set before next runs, because a deferred answer starts from the headers the response holds
      // by then.
      res.headers.Set("Access-Control-Allow-Origin", allowOrigin);
      if (s->allowCredentials) res.headers.Set("Access-Control-Allow-Credentials", "true");
      if (!preflight) {
        if (!expose->empty()) res.headers.Set("Access-Control-Expose-Headers", *expose);
        return next(req, res);
      }
      res.headers.Add("Vary", "Access-Control-Request-Method");
      res.headers.Add("Vary", "Access-Control-Request-Headers");
      res.headers.Set("Access-Control-Allow-Methods", *methods);
      // Without a configured list, the headers the preflight asks for are echoed back; if it asks
      // for none, the field is left out.
      if (!headers->empty()) {
        res.headers.Set("Access-Control-Allow-Headers", *headers);
      } else if (auto h = req.headers.Get("Access-Control-Request-Headers"); !h.empty()) {
        res.headers.Set("Access-Control-Allow-Headers", std::string(h));
      }
      if (s->maxAge > 0) res.headers.Set("Access-Control-Max-Age", std::to_string(s->maxAge));
      res.NoContent(204);
      return {};
    };
  };
}

Middleware RequestLogger(std::function<void(const Request&, const RequestLogValues&)> write) {
  auto w = std::make_shared<const std::function<void(const Request&, const RequestLogValues&)>>(std::move(write));
  return [w](Handler next) -> Handler {
    return [w, next = std::move(next)](Request& req, Response& res) -> rt::Error {
      auto start = std::chrono::steady_clock::now();
      rt::Error err = next(req, res);
      // Status and size are not known yet. The hook captures by value, as this call has returned
      // when it runs. A deferral that comes with an error is logged below instead.
      if (res.deferred && !err) {
        // Reported once the answer is out, with the request the reply kept.
        res.deferred->OnSent([w, start](const Request& done, const Response& answer) {
          RequestLogValues v;
          v.latency = std::chrono::steady_clock::now() - start;
          v.status = answer.status;
          v.responseSize = answer.body.size();
          (*w)(done, v);
        });
        return err;
      }
      RequestLogValues v;
      v.latency = std::chrono::steady_clock::now() - start;
      v.error = err;
      // A written response is logged with its own status even if an error came with it. A hijacked
      // one is logged as 101, since res.status may still be the initial 200. An unwritten error is
      // answered only after this returns, so its status is worked out as the default error handler
      // does: an HTTPError of 404 gives 404, another error 500.
      if (res.committed || res.hijacked) {
        v.status = res.hijacked ? 101 : res.status;
        v.responseSize = res.body.size();
      } else if (err) {
        const auto* he = rt::As<HTTPError>(err);
        v.status = he ? he->Code() : 500;
      } else {
        v.status = res.status;
      }
      (*w)(req, v);
      return err;
    };
  };
}

std::vector<IPNet> DefaultTrustedProxies() {
  std::vector<IPNet> out;
  for (const char* cidr : {"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10", "10.0.0.0/8", "172.16.0.0/12",
                           "192.168.0.0/16", "fc00::/7"}) {
    // Dereferenced without a check, so each range in the list must parse.
    out.push_back(*IPNet::Parse(cidr));
  }
  return out;
}

// One bad entry fails the whole list, and an empty list gives no ranges, not the defaults.
rt::Result<std::vector<IPNet>> ParseTrustedProxies(const std::vector<std::string>& cidrs) {
  std::vector<IPNet> out;
  for (const auto& c : cidrs) {
    auto net = IPNet::Parse(Trim(c));
    if (!net) return rt::Wrap("trusted proxies", net.error());
    out.push_back(*net);
  }
  return out;
}

// Walks from the nearest hop outwards and returns the first one that is not trusted. With the
// header "a, b, c", a peer d, and c and d trusted, it passes d and c and returns b; a is not
// looked at, since only b vouches for it.
IPExtractor TrustedProxyIPExtractor(std::vector<IPNet> trusted) {
  auto nets = std::make_shared<const std::vector<IPNet>>(std::move(trusted));
  return [nets](const Request& req) -> std::string {
    std::string direct = ExtractDirectIP(req);
    auto xffs = req.headers.Values("X-Forwarded-For");
    if (xffs.empty()) return direct;
    std::vector<std::string_view> hops;
    for (auto xff : xffs) {
      for (;;) {
        size_t comma = xff.find(',');
        // An empty item, as in "a,,b", stays in the list as a hop that does not parse.
        hops.push_back(xff.substr(0, comma));
        if (comma == std::string_view::npos) break;
        xff.remove_prefix(comma + 1);
      }
    }
    // The peer goes last, as the nearest hop: unless it is trusted itself, the header has no say.
    hops.push_back(direct);
    std::string farthest;
    for (size_t i = hops.size(); i-- > 0;) {
      std::string_view h = Trim(hops[i]);
      if (!h.empty() && h.front() == '[') h.remove_prefix(1);
      if (!h.empty() && h.back() == ']') h.remove_suffix(1);
      auto ip = IP::Parse(h);
      // A hop that cannot be read breaks the chain, so the answer falls back to the peer.
      if (!ip) return direct;
      bool isTrusted = std::any_of(nets->begin(), nets->end(), [&](const IPNet& n) { return n.Contains(*ip); });
      if (!isTrusted) return ip->String();
      farthest = std::string(h);
    }
    // Every hop was trusted, so this is the leftmost one, as the header wrote it but without
    // spaces or brackets.
    return farthest;
  };
}

}  // namespace tw::http
