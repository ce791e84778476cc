#pragma once

// Admin roles and their tokens: the role check of the admin server and the role guard of
// single routes. Tokens are compared in constant time and never logged.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::server {

enum class Role : int { kNone = 0, kZelkor = 1, kOperator = 2, kUpgrade = 3 };

// "none", "zelkor", "operator", "upgrade", or "unknown".
std::string_view RoleName(Role role);

// The three admin role tokens. Zelkor is generated in memory at start, Operator comes from
// the environment, Upgrade is always empty. No String(): a token never reaches a log line.
struct AdminTokens {
  std::string Zelkor;
  std::string Operator;
  std::string Upgrade;
};

// The admin route table: path template -> role.
const std::map<std::string, Role, std::less<>>& AdminRouteRoles();

// The expected token of each role, as the admin server reads it at build time.
std::map<Role, std::string> RoleTokens(const AdminTokens& tokens);

// True when the request carries the expected token: the bearer token of "Authorization"
// (a value without the "Bearer " prefix, or with nothing after it, counts as none), else
// "X-Admin-Auth", which is read only then. An empty
// expected token never matches. The comparison takes time that depends only on the expected
// token's length.
bool CheckRoleToken(const http::Request& req, std::string_view expected);

// The admin server's role check: a request whose route is unknown passes (to the not-found
// answer); a route outside the table is refused with the WARN line "admin auth rejected:
// route not in ACL"; a route of role none passes; otherwise the role's token must match, or
// the DEBUG line "admin auth rejected" (path, role, remote) and 401 "unauthorized".
http::Middleware AdminRoleCheck(const AdminTokens& tokens, logging::LoggerPtr logger);

// A route guard that lets a request through when it carries the non-empty token of any of
// the roles; otherwise 401 "unauthorized" with the DEBUG line "admin auth rejected: no
// acceptable role configured" (path, remote) when no listed role has a token, else "admin auth
// rejected" (path, roles, remote).
http::Middleware RequireRole(const AdminTokens& tokens, logging::LoggerPtr logger, std::vector<Role> roles);

}  // namespace tw::server
