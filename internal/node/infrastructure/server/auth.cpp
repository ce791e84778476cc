/*
 * Turns the admin tokens into two request filters that answer 401 unless the request presents an
 * accepted token. AdminRoleCheck finds the role by looking up the matched route's template in a
 * fixed table, while RequireRole carries its own list of roles. Both take their tokens through
 * RoleTokens and compare them through CheckRoleToken. The tokens are copied when a filter is
 * built, so a later change to the AdminTokens passed in has no effect on it.
 */
#include "internal/node/infrastructure/server/auth.hpp"

namespace tw::server {
namespace {

rt::Error Unauthorized() { return http::NewHTTPError(401, "unauthorized"); }

// The token the request presents: the bearer token, or "X-Admin-Auth" when there is none
// (no "Bearer " prefix, or nothing after it).
std::string_view PresentedToken(const http::Request& req) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view auth = req.headers.Get("Authorization");
  std::string_view bearer;
  // The prefix match is case-sensitive: "bearer abc" leaves the token empty, so the other header
  // is read.
  if (auth.size() >= kBearer.size() && auth.substr(0, kBearer.size()) == kBearer) bearer = auth.substr(kBearer.size());
  if (!bearer.empty()) return bearer;
  return req.headers.Get("X-Admin-Auth");
}

}  // namespace

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kNone: return "none";
    case Role::kZelkor: return "zelkor";
    case Role::kOperator: return "operator";
    case Role::kUpgrade: return "upgrade";
  }
  return "unknown";
}

const std::map<std::string, Role, std::less<>>& AdminRouteRoles() {
  static const std::map<std::string, Role, std::less<>> table = {
      {"/admin/zelkor/sign", Role::kZelkor},
      {"/admin/stop", Role::kUpgrade},
      {"/admin/start-validating", Role::kUpgrade},
  };
  return table;
}

std::map<Role, std::string> RoleTokens(const AdminTokens& tokens) {
  return {{Role::kZelkor, tokens.Zelkor}, {Role::kOperator, tokens.Operator}, {Role::kUpgrade, tokens.Upgrade}};
}

bool CheckRoleToken(const http::Request& req, std::string_view expected) {
  // Without this, an empty expected token would match a request that presents none: both sizes are
  // 0, the loop never runs and diff stays 0.
  if (expected.empty()) return false;
  std::string_view presented = PresentedToken(req);
  // Every byte of the expected token is visited whatever the presented one holds.
  volatile unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  // A shorter presented token is padded with zero bytes, and a longer one is not read past the
  // expected length. With "abc" expected and "abcd" presented the loop finds no difference, so the
  // 1 that diff starts with is what rejects it.
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = static_cast<unsigned char>(diff | (p ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

http::Middleware AdminRoleCheck(const AdminTokens& tokens, logging::LoggerPtr logger) {
  auto table = std::make_shared<const std::map<Role, std::string>>(RoleTokens(tokens));
  return [table, logger](http::Handler next) -> http::Handler {
    return [table, logger, next = std::move(next)](http::Request& req, http::Response& res) -> rt::Error {
      if (req.routePath.empty()) return next(req, res);
      const auto& routes = AdminRouteRoles();
      auto it = routes.find(req.routePath);
      if (it == routes.end()) {
        logger->Warn("admin auth rejected: route not in ACL", "path", req.routePath);
        return Unauthorized();
      }
      Role role = it->second;
      if (role == Role::kNone) return next(req, res);
      auto expected = table->find(role);
      if (expected != table->end() && CheckRoleToken(req, expected->second)) return next(req, res);
      logger->Debug("admin auth rejected", "path", req.routePath, "role", RoleName(role), "remote", req.remoteAddr);
      return Unauthorized();
    };
  };
}

http::Middleware RequireRole(const AdminTokens& tokens, logging::LoggerPtr logger, std::vector<Role> roles) {
  auto all = RoleTokens(tokens);
  auto expected = std::make_shared<std::vector<std::string>>();
  std::string names;
  for (Role r : roles) {
    auto it = all.find(r);
    // A role without a token is left out of the names too: operator and upgrade with an empty
    // Upgrade token log as "[operator]".
    if (it == all.end() || it->second.empty()) continue;
    expected->push_back(it->second);
    names += names.empty() ? "" : ",";
    names += RoleName(r);
  }
  names = "[" + names + "]";
  return [expected, logger, names](http::Handler next) -> http::Handler {
    return [expected, logger, names, next = std::move(next)](http::Request& req, http::Response& res) -> rt::Error {
      if (expected->empty()) {
        logger->Debug("admin auth rejected: no acceptable role configured", "path", req.path, "remote", req.remoteAddr);
        return Unauthorized();
      }
      bool ok = false;
      // The call stands left of the || so that it runs even after a match; swapped, the loop would
      // stop comparing at the first accepted token.
      for (const auto& token : *expected) ok = CheckRoleToken(req, token) || ok;  // check every role
      if (!ok) {
        logger->Debug("admin auth rejected", "path", req.path, "roles", names, "remote", req.remoteAddr);
        return Unauthorized();
      }
      return next(req, res);
    };
  };
}

}  // namespace tw::server
