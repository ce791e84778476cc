/*
 * Keeps handlers in nested ordered maps, by path and then by method, so that a lookup can tell an
 * unknown path from a known one lacking the method.
 */
#include "internal/platform/http/router.hpp"

namespace tw::http {

void Router::Add(std::string method, std::string path, Handler handler, bool quick) {
  routes_[std::move(path)][std::move(method)] = Entry{std::make_shared<const Handler>(std::move(handler)), quick};
}

std::vector<Route> Router::Routes() const {
  std::vector<Route> out;
  for (const auto& [path, methods] : routes_) {
    for (const auto& [method, handler] : methods) out.push_back(Route{method, path});
  }
  return out;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  auto it = routes_.find(path);
  if (it == routes_.end()) return m;
  // A view of the map's own key: it is valid only while this route stays in the table.
  m.routePath = it->first;
  auto h = it->second.find(method);
  if (h != it->second.end()) {
    m.handler = h->second.handler;
    m.quick = h->second.quick;
    return m;
  }
  // Map order sorts the names, giving for example "GET, POST".
  for (const auto& [name, handler] : it->second) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += name;
  }
  return m;
}

}  // namespace tw::http
