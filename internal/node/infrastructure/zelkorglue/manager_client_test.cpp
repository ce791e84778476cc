/*
 * Runs ManagerClient over real HTTP against a scripted local server and checks both directions:
 * how each kind of answer becomes a result or an error text, and what the client puts on the wire.
 * A test scripts an answer for a route, makes the call, then looks at the error or at the recorded
 * requests. Handlers share the scripted answers and the records with the test under one mutex. One
 * route stays silent until the server object is destroyed, which gives the time-out test a request
 * that hangs.
 */
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"

#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "test/support/support.hpp"

namespace tw::zelkorglue {
namespace {

using namespace std::chrono_literals;

// Drops the value of a result and keeps its error, so that calls with different result types fit
// the one call signature of the case table. Success gives an empty error, which tests as false.
template <class T>
rt::Error ErrOf(const rt::Result<T>& r) {
  return r ? rt::Error{} : r.error();
}

// A manager that answers each route as the test scripts it and records what it was sent.
class ScriptedManager {
 public:
  // target keeps the query string, and contentType is empty when the header was not sent; the wire
  // test relies on both.
  struct Seen {
    std::string method, target, contentType, body;
  };
  // The defaults answer a route that no test scripted: 200 with an empty JSON object satisfies the
  // module, permits and shutdown calls, which the wire test leaves unscripted.
  struct Answer {
    int status = 200;
    std::string body = "{}";
  };

  ScriptedManager() {
    // This context serves as a latch: the handler of the hanging route waits on it, and the
    // destructor cancels it.
    std::tie(release_, releaseAll_) = rt::WithCancel(rt::Context::Background());
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/status"},
             {"POST", "/module/start"},
             {"POST", "/module/stop"},
             {"POST", "/permits"},
             {"POST", "/zelkor/run"},
             {"GET", "/zelkor/7"},
             {"DELETE", "/zelkor/7"},
             {"GET", "/hang/status"}}) {
      // key is captured by value because method and path refer to a temporary list that is gone by
      // the time a request comes in.
      server_.Add(method, path, [this, key = method + " " + path](http::Request& req, http::Response& res) {
        Answer a;
        {
          // The lock covers the recording and the copy of the answer, not the wait or the send
          // below, so a hanging request cannot block Script, Requests or another handler.
          std::lock_guard lock(mu_);
          seen_.push_back({req.method, req.target, std::string(req.headers.Get("Content-Type")), req.body});
          if (auto it = answers_.find(key); it != answers_.end()) a = it->second;
        }
        if (key == "GET /hang/status") {
          release_.WaitDone();
          return rt::Error{};
        }
        res.Send(a.status, "application/json", a.body);
        return rt::Error{};
      });
    }
    serving_.emplace(server_);
  }
  ~ScriptedManager() {
    // The latch opens before the server goes down, so that a handler still parked in WaitDone can
    // return.
    releaseAll_();
    serving_.reset();
  }

  std::string URL() const { return "http://" + serving_->Addr(); }
  // route is the method, a space and the path without a query, as the constructor builds it:
  // "DELETE /zelkor/7" also answers /zelkor/7?wait_timeout_ms=200. The answer serves any number of
  // requests until it is replaced.
  void Script(const std::string& route, Answer a) {
    std::lock_guard lock(mu_);
    answers_[route] = std::move(a);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  rt::Context release_;
  rt::CancelFunc releaseAll_;
  http::Server server_;
  // The destructor resets this by hand: mu_, answers_ and seen_ are declared later and would
  // otherwise be destroyed first, while handlers could still use them.
  std::optional<http::testing::Serving> serving_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

// Members are built in the order of declaration, and client_ needs both the logger and the address
// the server has bound, so it has to come last.
class ManagerClientTest : public ::testing::Test {
 protected:
  rt::Context ctx_ = rt::WithTimeout(rt::Context::Background(), 30s).first;
  testsupport::CaptureLogger log_;
  ScriptedManager manager_;
  ManagerClient client_{log_.CtxLogger(), manager_.URL()};
};

TEST_F(ManagerClientTest, AnswersAndTheirErrors) {
  struct Case {
    const char* name;
    std::string route;
    ScriptedManager::Answer answer;
    std::function<rt::Error(ManagerClient&, const rt::Context&)> call;
    std::string want;  // empty: success
  };
  const auto status = [](ManagerClient& c, const rt::Context& ctx) { return ErrOf(c.GetStatus(ctx)); };
  const auto module = [](std::string name) {
    return [name](ManagerClient& c, const rt::Context& ctx) { return ErrOf(c.GetModuleStatus(ctx, name)); };
  };
  const auto shutdown = [](ManagerClient& c, const rt::Context& ctx) { return c.ShutdownZelkor(ctx, 7, 200); };
  const std::vector<Case> cases = {
      {"status 404 carries its body", "GET /status", {404, "not found"}, status,
       "getting status: manager request failed: 404 not found"},
      {"a 500 on a run", "POST /zelkor/run", {500, "boom"},
       [](ManagerClient& c, const rt::Context& ctx) { return ErrOf(c.RunZelkor(ctx, {})); },
       "running zelkor: manager request failed: 500 boom"},
      {"a body that is not JSON fails a decoded answer", "GET /status", {200, "ok"}, status,
       "getting status: unmarshaling response: "},
      {"and is ignored by an answer nobody reads", "DELETE /zelkor/7", {200, "ok"}, shutdown, ""},
      {"a failed shutdown names the run", "DELETE /zelkor/7", {503, "busy"}, shutdown,
       "shutting down zelkor 7: manager request failed: 503 busy"},
      {"module names match exactly", "GET /status", {200, R"({"llm_module":"running"})"}, module("llm"),
       "unknown module type: llm"},
      {"a module state that is not text", "GET /status", {200, R"({"llm_module":"running","web_module":3})"},
       module("Web"), "invalid status response for module Web"},
      {"a missing module key", "GET /status", {200, R"({"web_module":"running"})"}, module("Llm"),
       "invalid status response for module Llm"},
      {"the module state", "GET /status", {200, R"({"llm_module":"starting","web_module":"running"})"},
       module("Llm"), ""},
      {"a module start answered with a 2xx that is not JSON", "POST /module/start", {200, "ok"},
       [](ManagerClient& c, const rt::Context& ctx) { return c.StartModule(ctx, "Llm", std::nullopt, false); },
       "starting module Llm: unmarshaling response: "},
      {"or with JSON that is not an object", "POST /module/start", {200, "[1]"},
       [](ManagerClient& c, const rt::Context& ctx) { return c.StartModule(ctx, "Web", std::nullopt, false); },
       "starting module Web: unmarshaling response: json: not an object"},
      {"a module stop answered with a 2xx that is not JSON", "POST /module/stop", {200, "stopped"},
       [](ManagerClient& c, const rt::Context& ctx) { return c.StopModule(ctx, "Llm"); },
       "stopping module Llm: unmarshaling response: "},
      {"a permits answer that is not JSON", "POST /permits", {204, ""},
       [](ManagerClient& c, const rt::Context& ctx) { return c.SetPermits(ctx, 3); },
       "setting permits: unmarshaling response: "},
      {"a permits answer that is an object", "POST /permits", {200, R"({"result":"ok","permits":3})"},
       [](ManagerClient& c, const rt::Context& ctx) { return c.SetPermits(ctx, 3); }, ""},
      {"a failed permits request", "POST /permits", {400, "bad"},
       [](ManagerClient& c, const rt::Context& ctx) { return c.SetPermits(ctx, 3); },
       "setting permits: manager request failed: 400 bad"},
      {"a failed module stop", "POST /module/stop", {500, "no"},
       [](ManagerClient& c, const rt::Context& ctx) { return c.StopModule(ctx, "Web"); },
       "stopping module Web: manager request failed: 500 no"},
      {"a run status without output", "GET /zelkor/7", {200, R"({"zelkor_id":7,"status":null})"},
       [](ManagerClient& c, const rt::Context& ctx) {
         // The decoded value is checked inside the call, because the table compares nothing but
         // errors. A JSON null status has to arrive as an absent one, and a mismatch comes back as
         // an error that fails the case's empty want.
         auto s = c.GetZelkorStatus(ctx, 7);
         if (s && (s->ID != 7 || s->Status)) return rt::New("wrong status");
         return ErrOf(s);
       },
       ""},
      {"a failed run status names the run", "GET /zelkor/7", {404, "gone"},
       [](ManagerClient& c, const rt::Context& ctx) { return ErrOf(c.GetZelkorStatus(ctx, 7)); },
       "getting zelkor status for 7: manager request failed: 404 gone"},
  };
  // Scripted answers outlive their case, so cases that share a route, such as GET /status, each
  // overwrite the former answer before the call.
  for (const auto& c : cases) {
    manager_.Script(c.route, c.answer);
    rt::Error err = c.call(client_, ctx_);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      // Only the start of the message is compared, since what follows "unmarshaling response: "
      // may be the parser's own wording.
      EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << c.name << ": " << err.Message();
    }
  }
  // The module-name check comes after the status request: every case above reached the manager.
  EXPECT_EQ(manager_.Requests().size(), cases.size());
}

TEST_F(ManagerClientTest, RequestsOnTheWire) {
  manager_.Script("POST /zelkor/run", {200, R"({"result":"started","id":7})"});
  // The order of the calls fixes the indexes used below: 0 and 1 are the module starts, 2 the
  // permits, 3 the shutdown, 4 the transaction run and 5 the schema run.
  ASSERT_FALSE(client_.StartModule(ctx_, "Llm", std::nullopt, true));
  ASSERT_FALSE(client_.StartModule(ctx_, "Web", R"({"backends":[]})", false));
  ASSERT_FALSE(client_.SetPermits(ctx_, 3));
  ASSERT_FALSE(client_.ShutdownZelkor(ctx_, 7, 200));
  ManagerRunRequest run;
  run.Major = 5;
  run.Msg.Calldata = {0x09};
  auto started = client_.RunZelkor(ctx_, run);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->ID, 7u);
  EXPECT_EQ(started->Result, "started");
  // A schema run is told it may only read.
  ManagerRunRequest schema = run;
  schema.Permissions = "r";
  ASSERT_TRUE(client_.RunZelkor(ctx_, schema));

  const auto seen = manager_.Requests();
  ASSERT_EQ(seen.size(), 6u);
  // Comparing parsed values keeps key order and spacing out of the test.
  const auto json = [](const std::string& text) { return boost::json::parse(text); };
  // A config that was not given goes out as an explicit null, while the text given for Web below
  // is embedded as an object and not as a quoted string.
  EXPECT_EQ(json(seen[0].body), json(R"({"module_type":"Llm","config":null,"allow_empty_backends":true})"));
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(json(seen[1].body), json(R"({"module_type":"Web","config":{"backends":[]},"allow_empty_backends":false})"));
  EXPECT_EQ(json(seen[2].body), json(R"({"permits":3})"));
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].target, "/zelkor/7?wait_timeout_ms=200");
  EXPECT_EQ(seen[3].body, "");
  EXPECT_EQ(seen[3].contentType, "");

  // The run request is a calldata map, sent without a content type.
  EXPECT_EQ(seen[4].contentType, "");
  const auto decode = [](const std::string& body) {
    return zelkorcalldata::Decode(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  };
  auto decoded = decode(seen[4].body);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  const auto* m = decoded->Get<zelkorcalldata::Map>();
  ASSERT_NE(m, nullptr);
  // Null entries count too: code was not set and is still sent as null. permissions is left out
  // instead, which is why the schema run below has 13 entries and this one 12.
  EXPECT_EQ(m->size(), 12u);
  EXPECT_TRUE(m->at("code").IsNull());
  EXPECT_EQ(m->at("major"), zelkorcalldata::Value(0));
  EXPECT_EQ(m->at("calldata"), zelkorcalldata::Value(zelkorcalldata::Bytes{0x09}));
  EXPECT_EQ(m->count("permissions"), 0u);  // a transaction run has none to send
  auto decodedSchema = decode(seen[5].body);
  ASSERT_TRUE(decodedSchema) << decodedSchema.error().Message();
  const auto* ms = decodedSchema->Get<zelkorcalldata::Map>();
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->size(), 13u);
  ASSERT_EQ(ms->count("permissions"), 1u);
  EXPECT_EQ(ms->at("permissions"), zelkorcalldata::Value("r"));
}

TEST_F(ManagerClientTest, ProbeFailuresAreModuleDeathsAndTheCallersContextEndsARequest) {
  // The failure is a plain HTTP 500, yet the probe has to report it as ErrModuleDied, so that a
  // caller can test for one error whatever went wrong.
  manager_.Script("GET /status", {500, "down"});
  auto polled = client_.PollStatuses(ctx_);
  ASSERT_FALSE(polled);
  EXPECT_TRUE(rt::Is(polled.error(), ErrModuleDied)) << polled.error().Message();

  // Nothing is expected to listen on port 1, so the request fails before there is any status, and
  // the message names the execution of the request.
  ManagerClient unreachable(log_.CtxLogger(), "http://127.0.0.1:1");
  auto refused = unreachable.GetStatus(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("getting status: executing request: "), std::string::npos)
      << refused.error().Message();

  // No client-wide time-out: only the caller's context ends a request the manager never answers.
  ManagerClient hanging(log_.CtxLogger(), manager_.URL() + "/hang");
  // The base URL ends in /hang, so GetStatus asks for /hang/status, the silent route. The 100 ms
  // are far below the fixture's 30 s, which shows that this shorter context ended the request.
  auto [short_, cancel] = rt::WithTimeout(ctx_, 100ms);
  auto hung = hanging.GetStatus(short_);
  cancel();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(rt::Is(hung.error(), rt::ErrDeadlineExceeded)) << hung.error().Message();
}

TEST_F(ManagerClientTest, AnAnswerOverTheBodyLimitIsRefused) {
  // One byte over the limit of 64 << 20 = 67108864. Blanks alone would fail as JSON too, so the
  // exact message below proves that the size check came first.
  manager_.Script("GET /status", {200, std::string(kMaxResponseBody + 1, ' ')});
  // Only a hang detector: making and sending 64 MiB takes tens of seconds under the thread
  // sanitizer on a busy machine, more than the fixture's 30 s.
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 300s);
  auto big = client_.GetStatus(ctx);
  cancel();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "getting status: reading response body: body larger than 67108864 bytes");
}

}  // namespace
}  // namespace tw::zelkorglue
