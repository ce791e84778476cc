#pragma once

// The server's socket loops (http::Loop) from inside: shared by server.cpp and poster.cpp only,
// as it brings in Asio.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "internal/platform/http/loop.hpp"

namespace tw::http::detail {

// Something that keeps I/O on a socket loop (a poster's connections there). The server tells it,
// on the loop, before it lets the loop run out of work: it then ends what it has in flight there
// and lets go of its sockets and timers, so that the loop can end.
class LoopUser {
 public:
  virtual ~LoopUser() = default;
  virtual void OnLoopEnd() = 0;
};

class SocketLoop final : public Loop {
 public:
  explicit SocketLoop(std::shared_ptr<boost::asio::io_context> ioc) : ioc_(std::move(ioc)) {}

  bool Post(std::function<void()> fn) override;
  bool RunningHere() const override;

  boost::asio::io_context& Context() { return *ioc_; }

  // Registers a user, kept weakly; false when the loop is ending (its users were told).
  bool AddUser(std::weak_ptr<LoopUser> user);
  // On the loop, by the server: tells every user that the loop ends.
  void EndUsers();
  // By the loop's task once the loop has run out of work: posts fail from now on, and the task
  // then runs what was posted before.
  void MarkEnded();

  // The loop of this task; set by the loop's task while it runs it.
  static SocketLoop* Current();
  struct Here {
    explicit Here(SocketLoop* loop);
    ~Here();
  };

 private:
  std::shared_ptr<boost::asio::io_context> ioc_;
  std::mutex mu_;
  bool ending_ = false;
  bool ended_ = false;
  std::vector<std::weak_ptr<LoopUser>> users_;
};

}  // namespace tw::http::detail
