#pragma once

// A WebSocket client connection on a thread of its own: the messages it reads are handed to the
// caller there, and writes queue and go out one after the other. Reading ends at the read
// deadline; every received pong calls the pong handler. Asio and Beast stay inside wsclient.cpp.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::wsclient {

// The handshake failed; status is the HTTP status of the answer, 0 when none came back.
class HandshakeError final : public rt::ErrorValue {
 public:
  HandshakeError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int Status() const { return status_; }

 private:
  int status_;
  std::string text_;
};

enum class ReadFailure { kTimeout, kClosed, kEOF, kOther };

class ReadError final : public rt::ErrorValue {
 public:
  ReadError(ReadFailure failure, int closeCode, std::string text)
      : failure_(failure), closeCode_(closeCode), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  ReadFailure Failure() const { return failure_; }
  int CloseCode() const { return closeCode_; }  // for kClosed

 private:
  ReadFailure failure_;
  int closeCode_;
  std::string text_;
};

inline const rt::Sentinel ErrConnClosed{"use of closed network connection"};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads every message on the connection's own thread and hands each to onMessage there, in
  // arrival order, until a read fails; then onEnd runs once with the failure (a ReadError).
  // Call once. Both must be short and must not wait: they hold up the connection's reading.
  virtual void StartReading(std::function<void(std::string_view)> onMessage, std::function<void(rt::Error)> onEnd) = 0;
  virtual void SetReadDeadline(rt::SteadyTime t) = 0;
  // Set before StartReading; runs on the connection's own thread and must be short.
  virtual void SetPongHandler(std::function<void()> fn) = 0;
  // Queues msg after the writes before it and returns; done (may be empty) runs on the
  // connection's own thread with the write's outcome. The write fails when it is not out
  // within timeout.
  virtual void WriteTextAsync(std::string msg, rt::Duration timeout, std::function<void(rt::Error)> done) = 0;
  // As WriteTextAsync, waiting for the outcome.
  virtual rt::Error WriteText(std::string_view msg, rt::Duration timeout) = 0;
  virtual rt::Error WritePing(rt::Duration timeout) = 0;
  // Runs fn on the connection's own thread after d, unless the connection is closed first.
  virtual void After(rt::Duration d, std::function<void()> fn) = 0;
  // True on the connection's own thread.
  virtual bool OnOwnThread() const = 0;
  // Closes the socket (no close handshake); reading ends. Idempotent.
  virtual void Close() = 0;
  // Closes and waits until the connection's thread has ended: no callback runs after it. Not on
  // that thread.
  virtual void Join() = 0;
};

struct DialSettings {
  rt::Duration handshakeTimeout = std::chrono::seconds{45};
  size_t readMessageMax = 64u << 20;
};

// ws:// or wss:// (TLS with the system's trust store and host-name verification).
rt::Result<std::shared_ptr<Conn>> Dial(const rt::Context& ctx, const std::string& url, const DialSettings& settings = {});

}  // namespace tw::wsclient
