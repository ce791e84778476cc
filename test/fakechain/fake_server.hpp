#pragma once

// A loopback server on 127.0.0.1 that answers what the test scripts: HTTP requests (reply,
// hang, or close without answering) and WebSocket sessions (answers per message, pushed
// frames, close frames, silence). Handlers run on the server's own thread and must be quick.
// They run until the server stops (its destructor stops it), so declare what they use before
// the server: a client's last message can still arrive while a test ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::fakechain {

struct HttpReply {
  // kHangInBody: the head declares twice the body's length; the body goes out and the rest
  // never comes (the socket stays open).
  enum class Action { kReply, kHang, kClose, kHangInBody };
  int status = 200;
  std::string body;
  Action action = Action::kReply;
};

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void Send(std::string text) = 0;
  // Sends a close frame with the code and reason, then ends the session.
  virtual void CloseWith(int code, std::string reason) = 0;
  // Ends the TCP connection without a close frame.
  virtual void Drop() = 0;
};

class FakeServer {
 public:
  using HttpHandler = std::function<HttpReply(const std::string& body)>;
  // Returns the frames to send back for one received text message.
  using WsHandler = std::function<std::vector<std::string>(WsPeer& peer, const std::string& msg)>;

  static std::unique_ptr<FakeServer> Start();
  virtual ~FakeServer() = default;

  virtual uint16_t Port() const = 0;
  std::string HttpURL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::string WsURL() const { return "ws://127.0.0.1:" + std::to_string(Port()); }

  virtual void OnHttp(HttpHandler h) = 0;
  virtual void OnWs(WsHandler h) = 0;
  // New WebSocket sessions are accepted but never read (so pings get no pong).
  virtual void SetWsSilent(bool silent) = 0;
  // New WebSocket handshakes are refused with this HTTP status (0: accepted).
  virtual void SetWsRefuse(int status) = 0;
  // New WebSocket handshakes are read and never answered; the socket stays open until Stop.
  virtual void SetWsHangHandshakes(bool hang) = 0;
  // The frames that answer one message go out in one write of the socket, so that the peer
  // reads them together (its pings and close must not come meanwhile: the stream answers them
  // with writes of its own).
  virtual void SetWsAnswersInOneWrite(bool together) = 0;
  // The WebSocket handshakes read so far (answered, refused or left hanging).
  virtual int WsHandshakes() const = 0;

  virtual std::shared_ptr<WsPeer> LastPeer() const = 0;
  virtual int HttpRequests() const = 0;
  virtual int WsSessions() const = 0;
  virtual std::vector<std::string> WsReceived() const = 0;
  // Waits (real time, bounded) until the condition holds; true when it does.
  static bool Eventually(const std::function<bool()>& cond, int limitMs = 10000);

  virtual void Stop() = 0;
};

// A port on 127.0.0.1 with nobody listening, reserved for this process (testsupport::ReservePort).
uint16_t FreePort();

}  // namespace tw::fakechain
