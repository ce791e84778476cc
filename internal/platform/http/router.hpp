#pragma once

// Routes by method and path. Paths are matched exactly as received (without the query); a
// second Add of the same method and path replaces the first (route tables that must refuse
// duplicates check Routes before adding).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"

namespace tw::http {

struct Route {
  std::string method;
  std::string path;
  bool operator==(const Route&) const = default;
};

class Router {
 public:
  // quick: the route's handler never blocks (see Server::AddQuick).
  void Add(std::string method, std::string path, Handler handler, bool quick = false);
  // Every route, ordered by path then method.
  std::vector<Route> Routes() const;

  struct Match {
    // Null: no route for this method and path. Shared, so that a request holds its route's
    // handler (the whole middleware chain) without a copy of it, also while routes change.
    std::shared_ptr<const Handler> handler;
    bool quick = false;                // the route was added as quick
    std::string_view routePath;        // the matched path template; empty when the path is unknown
    std::string allow;                 // the path's methods ("GET, POST") when the method did not match
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    std::shared_ptr<const Handler> handler;
    bool quick = false;
  };
  // path -> method -> handler
  std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> routes_;
};

}  // namespace tw::http
