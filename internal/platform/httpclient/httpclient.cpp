/*
 * Runs each HTTP request as a blocking libcurl transfer over reusable handles. RoundTrip takes an
 * idle slot for the URL's scheme, host and port, or makes one, sets its options afresh and drives
 * the transfer in Perform, while the callbacks collect headers and body into an Exchange on the
 * caller's stack. A slot goes back to the pool after a response and is destroyed, with its
 * connections, after an error. A slot belongs to one call at a time, so the mutex guards just the
 * pool and is not held during network work.
 */
#include "internal/platform/httpclient/httpclient.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace tw::httpclient {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// libcurl's global set-up must precede the first handle. The transport's constructor calls this,
// and the once flag lets several transports be built, even from different threads, with a single
// initialisation.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One reusable easy handle inside its own multi handle. The multi handle keeps the handle's
// connections alive between requests; the multi lets a waiting request be woken when its
// context ends.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  rt::SteadyTime idleSince{};
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    // The easy handle goes before the multi handle that holds its connections. Perform has already
    // detached it from the multi by then, on success and on failure alike.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// What the callbacks share with Perform for one transfer. They fill in the headers and body of
// resp; RoundTrip adds the status and declared length afterwards.
struct Exchange {
  Response resp;
  // Lets OnBody ask for the declared length while the transfer is still running.
  CURL* easy = nullptr;
  size_t limit = 0;
  bool cut = false;  // a longer body is cut at the limit, not a failure
  bool tooLarge = false;
};

// Returning fewer bytes than were offered is how a libcurl write callback aborts a transfer.
// tooLarge then tells Perform that the resulting write error came from the limit and not from the
// network.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->limit > 0 && ex->cut) {
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10, 8
    // bytes held and 5 arriving, take is 2: those are kept and the transfer stops. A body of
    // exactly 10 bytes ends normally.
    const size_t take = std::min(size * n, ex->limit - ex->resp.body.size());
    ex->resp.body.append(data, take);
    if (take == size * n) return take;
    ex->tooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  if (ex->limit > 0) {
    curl_off_t declared = -1;
    curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // The declared length is -1 when unknown, hence the test for a positive value before the
    // unsigned comparison. With a limit of 1000 and 5000 declared, the first chunk is refused
    // before any of it is stored. The running size covers undeclared lengths and bodies that grow
    // when decompressed.
    if ((declared > 0 && static_cast<uint64_t>(declared) > ex->limit) || ex->resp.body.size() + size * n > ex->limit) {
      ex->tooLarge = true;
      return 0;  // libcurl ends the transfer with a write error
    }
  }
  ex->resp.body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, status line and final blank line included, with text
// that is not null-terminated. The blank line has no colon and is ignored; repeated headers stay
// separate entries in order of arrival.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->resp.headers.clear();  // a new status line (after "100 Continue" or a redirect)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    ex->resp.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

// Must run before the easy handle is reset or reused, since the details come from its last
// transfer. The endpoint is the redacted URL, so the message shows no path or query.
rt::Error MakeNetError(CURL* easy, CURLcode code, const std::string& endpoint) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  curl_off_t connectTime = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Either timer above zero counts as connected. This sets the operation for codes that do not
  // name one: a timeout while connecting is reported as "dial", a later one as "read".
  const bool connected = connectTime > 0 || pretransfer > 0;
  std::string op = connected ? "read" : "dial";

  NetFailure failure = NetFailure::kOther;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      failure = NetFailure::kDNS;
      op = "dial";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      failure = NetFailure::kTimeout;
      break;
    case CURLE_COULDNT_CONNECT:
      op = "dial";
      // Without an errno there is no system call to blame, so the failure stays kOther; the send
      // and receive cases follow the same rule.
      failure = osErrno ? NetFailure::kSyscall : NetFailure::kOther;
      break;
    case CURLE_SEND_ERROR:
      op = "write";
      failure = osErrno ? NetFailure::kSyscall : NetFailure::kOther;
      break;
    case CURLE_RECV_ERROR:
      op = "read";
      failure = osErrno ? NetFailure::kSyscall : NetFailure::kOther;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      failure = NetFailure::kTLS;
      break;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      failure = NetFailure::kHTTP2;
      break;
    case CURLE_PARTIAL_FILE:
      failure = NetFailure::kUnexpectedEOF;
      break;
    case CURLE_GOT_NOTHING:
      failure = NetFailure::kEOF;
      break;
    case CURLE_OUT_OF_MEMORY:
      failure = NetFailure::kSyscall;
      if (!osErrno) osErrno = ENOMEM;
      break;
    default:
      if (osErrno) failure = NetFailure::kSyscall;
      break;
  }
  std::string text = fmt::format("{} {}: {}", op, endpoint, curl_easy_strerror(code));
  if (osErrno) text += fmt::format(": {}", std::strerror(static_cast<int>(osErrno)));
  return rt::MakeError<NetError>(failure, op, static_cast<int>(osErrno), std::move(text));
}

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(const PooledTransportSettings& s) : settings_(s) { GlobalInit(); }

  rt::Result<Response> RoundTrip(const Request& req) override {
    if (req.ctx.Done()) return req.ctx.Err();
    const std::string key = RedactURL(req.url);
    std::unique_ptr<Slot> slot = Take(key);
    if (!slot->easy || !slot->multi) {
      return rt::MakeError<NetError>(NetFailure::kSyscall, "dial", ENOMEM, "cannot allocate an HTTP handle");
    }
    CURL* easy = slot->easy;
    curl_easy_reset(easy);  // keeps the live connections and caches

    Exchange ex;
    ex.easy = easy;
    ex.limit = req.maxResponseBody;
    ex.cut = req.cutResponseBody;
    curl_slist* headers = nullptr;
    bool typed = false;
    for (const auto& h : req.headers) {
      // curl_slist_append copies the string, so the temporary may die here. The list itself is not
      // copied by CURLOPT_HTTPHEADER and has to outlive Perform.
      headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
      typed = typed || strcasecmp(h.name.c_str(), "Content-Type") == 0;
    }
    // A body goes out as the caller typed it: libcurl would call an untyped one a form.
    if (req.body && !typed) headers = curl_slist_append(headers, "Content-Type:");
    Configure(easy, req, ex, headers);

    rt::Result<Response> result = Perform(*slot, req, ex, key);
    curl_slist_free_all(headers);
    // The status and length are read before Put: once the slot is in the pool, another thread may
    // take it and reset the same easy handle. A response cut at its limit is a success here too,
    // so its slot is kept.
    if (result) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t length = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      result->statusCode = static_cast<int>(status);
      result->contentLength = length;
      Put(key, std::move(slot));
    }
    return result;
  }

 private:
  // Relies on the reset in RoundTrip: options set conditionally here would otherwise leak from the
  // slot's previous request. The handle keeps pointers to ex, the header list and the body, all of
  // which live until Perform returns.
  void Configure(CURL* easy, const Request& req, Exchange& ex, curl_slist* headers) const {
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(duration_cast<milliseconds>(settings_.connectTimeout).count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    const long keepAlive = static_cast<long>(duration_cast<seconds>(settings_.keepAlive).count());
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepAlive);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepAlive);
    // 2TLS offers HTTP/2 on https URLs only; plain http stays on HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, settings_.tryHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(duration_cast<seconds>(settings_.idleConnTimeout).count()));
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(duration_cast<milliseconds>(settings_.expectContinueTimeout).count()));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (!settings_.unixSocketPath.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, settings_.unixSocketPath.c_str());
    if (!settings_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
    if (!settings_.certFile.empty()) curl_easy_setopt(easy, CURLOPT_SSLCERT, settings_.certFile.c_str());
    if (!settings_.keyFile.empty()) curl_easy_setopt(easy, CURLOPT_SSLKEY, settings_.keyFile.c_str());
    if (settings_.responseTimeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(duration_cast<milliseconds>(settings_.responseTimeout).count()));
    }
    if (req.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
      // The explicit size lets a body contain zero bytes; libcurl would otherwise measure it with
      // strlen. POSTFIELDS also makes the request a POST, so another method has to override the
      // name below.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      // NOBODY rather than a custom method name: with only the name changed, libcurl would wait
      // for the body that a HEAD response declares but does not send.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }

  // Drives the transfer until it finishes or the context ends. A transfer that completed
  // successfully is returned even if the context has ended meanwhile; after a failed one, the
  // context's error takes precedence.
  rt::Result<Response> Perform(Slot& slot, const Request& req, Exchange& ex, const std::string& endpoint) const {
    CURLM* multi = slot.multi;
    curl_multi_add_handle(multi, slot.easy);
    // Registered before the loop first tests the context, so an end in between is not missed: a
    // wakeup sent before the poll makes the next poll return at once.
    rt::Registration wake = req.ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    std::optional<CURLcode> done;
    while (!done) {
      if (req.ctx.Done()) break;
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        // The multi holds a single easy handle, so a DONE message can only be about this transfer.
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
      }
      if (done) break;
      long waitMs = 1000;
      if (auto deadline = req.ctx.Deadline()) {
        // The cast drops fractions, so one is added: 0.4 ms left waits 1 ms instead of spinning on
        // zero waits, and 250.6 ms waits 251. A passed deadline is clamped to 0, a distant one to
        // 1000.
        auto left = duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now()).count() + 1;
        waitMs = std::clamp<long>(static_cast<long>(left), 0, waitMs);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
    // The callback holds the raw multi pointer, so its registration ends before the slot can be
    // pooled or destroyed.
    wake.Reset();
    curl_multi_remove_handle(multi, slot.easy);
    if (!done) return req.ctx.Err();
    if (*done != CURLE_OK) {
      if (req.ctx.Done()) return req.ctx.Err();
      // Both limit cases come before MakeNetError, which would report the deliberate abort as a
      // network failure.
      if (ex.tooLarge && ex.cut) return std::move(ex.resp);
      if (ex.tooLarge) return rt::Wrapf(ErrResponseTooLarge, "more than {} bytes", ex.limit);
      return MakeNetError(slot.easy, *done, endpoint);
    }
    return std::move(ex.resp);
  }

  void CloseIdleConnections() override {
    // Declared outside the locked block so that the slots are destroyed, and their connections
    // closed, after the mutex is released. Slots in use are not in the map and return through Put
    // as usual.
    std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
      idleTotal_ = 0;
    }
  }

  std::unique_ptr<Slot> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    const auto now = std::chrono::steady_clock::now();
    // Put appends with a fresh time under the lock, so the front is the oldest and the loop can
    // stop at the first slot still young enough. The newest is then taken from the back, leaving
    // older ones to expire.
    while (!list.empty() && now - list.front()->idleSince > settings_.idleConnTimeout) {
      list.pop_front();
      --idleTotal_;
    }
    if (list.empty()) return std::make_unique<Slot>();
    auto slot = std::move(list.back());
    list.pop_back();
    --idleTotal_;
    return slot;
  }

  void Put(const std::string& key, std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    // Returning without storing the slot destroys it and closes its connections. With the default
    // settings, a key that already has 100 idle slots keeps no more, nor does any key once 200 are
    // idle in total.
    if (static_cast<int>(list.size()) >= settings_.maxIdleConnsPerHost || idleTotal_ >= settings_.maxIdleConns) return;
    slot->idleSince = std::chrono::steady_clock::now();
    list.push_back(std::move(slot));
    ++idleTotal_;
  }

  PooledTransportSettings settings_;
  std::mutex mu_;
  // Idle slots by redacted URL, each queue ordered from oldest to newest. Guarded by mu_.
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle_;
  // The sum of the queue lengths in idle_, changed under the same lock as the queues.
  int idleTotal_ = 0;
};

}  // namespace

// Each call creates a separate pool, so connections are reused only between requests that share
// the returned transport.
std::shared_ptr<RoundTripper> NewPooledTransport(const PooledTransportSettings& settings) {
  return std::make_shared<CurlTransport>(settings);
}

}  // namespace tw::httpclient
