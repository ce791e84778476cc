/*
 * Passes work to a socket task's io_context and keeps track of who has I/O there. Shutdown has two
 * stages under one mutex: new users are refused first, posts only later, so users can still post
 * while they wind down.
 */
#include "internal/platform/http/loop.hpp"

#include <boost/asio/post.hpp>

#include "internal/platform/http/loop_internal.hpp"

namespace tw::http {
namespace detail {
namespace {

thread_local SocketLoop* currentLoop = nullptr;

}  // namespace

bool SocketLoop::Post(std::function<void()> fn) {
  // Held across the post, so that MarkEnded cannot come between the check and the queuing.
  std::lock_guard lock(mu_);
  if (ended_) return false;
  boost::asio::post(*ioc_, std::move(fn));
  return true;
}

bool SocketLoop::RunningHere() const { return currentLoop == this; }

bool SocketLoop::AddUser(std::weak_ptr<LoopUser> user) {
  std::lock_guard lock(mu_);
  if (ending_) return false;
  // Users do not unregister; dead entries are dropped here.
  std::erase_if(users_, [](const std::weak_ptr<LoopUser>& u) { return u.expired(); });
  users_.push_back(std::move(user));
  return true;
}

void SocketLoop::EndUsers() {
  // Called without the lock: an OnLoopEnd that posts would otherwise deadlock on mu_.
  std::vector<std::weak_ptr<LoopUser>> users;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    users.swap(users_);
  }
  for (auto& weak : users) {
    if (auto u = weak.lock()) u->OnLoopEnd();
  }
}

void SocketLoop::MarkEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

SocketLoop* SocketLoop::Current() { return currentLoop; }

SocketLoop::Here::Here(SocketLoop* loop) { currentLoop = loop; }
// Clears the pointer and does not restore an earlier one, so these must not nest on a thread.
SocketLoop::Here::~Here() { currentLoop = nullptr; }

}  // namespace detail

Loop* CurrentLoop() { return detail::SocketLoop::Current(); }

}  // namespace tw::http
