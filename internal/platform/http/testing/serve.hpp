#pragma once

// Runs a server in a task of its own for a test, and stops it when the test ends.

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/http/server.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::http::testing {

// A context for a test program's calls, ending 300 s after its first use, so that a hung call
// fails its test instead of hanging the program.
rt::Context TestCtx();

// Resident memory of this process, in bytes (0 when it cannot be read).
size_t ResidentBytes();

// Waits for cond, at most 20 s; whether it came.
bool Eventually(const std::function<bool()>& cond);

class Serving {
 public:
  // Starts server on network/address and waits until it listens; Addr() is then the bound
  // address. On a listen failure, StartErr() holds it.
  Serving(Server& server, std::string_view address = "127.0.0.1:0", std::string_view network = "tcp");
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  const std::string& Addr() const { return addr_; }
  const rt::Error& StartErr() const { return startErr_; }
  // Shuts down within the timeout and returns Shutdown's result; Start's result is then Served().
  rt::Error Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  rt::Error Served();

 private:
  Server& server_;
  threads::Group group_;
  std::string addr_;
  rt::Error startErr_;
  std::shared_ptr<rt::Error> served_ = std::make_shared<rt::Error>();
  bool stopped_ = false;
};

}  // namespace tw::http::testing
