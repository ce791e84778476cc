/*
 * Turns three admin POST requests into calls on the event router, the consensus starter and the
 * signer, and maps failures to HTTP statuses. Stop and start share one reader of the block number,
 * so both refuse a bad body in the same way; signing takes the body as raw bytes, with no JSON
 * step. No handler checks a role, so the server they are registered on has to do it before they
 * run.
 */
#include "internal/node/api/admin/admin.hpp"

#include <fmt/format.h>

#include "internal/platform/http/json.hpp"
#include "internal/utils/blocknumber.hpp"

namespace tw::admin {
namespace {

constexpr http::FieldRule kBlockRules[] = {{"blockNumber", "required"}};

// The block number of a stop or start request; failures are the HTTP answers.
rt::Result<eth::BigInt> BlockOf(http::Request& req) {
  auto body = http::ParseJSONOrEmpty(req);
  if (!body) {
    // The answer is rebuilt with status 400, so a status carried by the parser's own error is
    // dropped and just its text is kept.
    const auto* he = rt::As<http::HTTPError>(body.error());
    return http::NewHTTPError(400, he ? he->Text() : body.error().Message());
  }
  // Has to come before as_object() below, which requires an object.
  if (!body->is_object()) return http::NewHTTPError(400, "request body must be a JSON object");
  TW_RETURN_IF_ERROR(http::Validate(req, *body, kBlockRules));
  const auto* field = body->as_object().if_contains("blockNumber");
  // A JSON number is refused even when it would be a fine block: {"blockNumber":16} gets 400,
  // while "16" and "0x10" both give 16.
  if (!field || !field->is_string()) return http::NewHTTPError(400, "blockNumber must be a string");
  auto n = utils::ParseBlockNumber(std::string_view(field->as_string()));
  if (!n) return http::NewHTTPError(400, n.error().Message());
  return *n;
}

class StopAtBlock final : public server::EchoHandler {
 public:
  explicit StopAtBlock(std::shared_ptr<EventRouter> r) : router_(std::move(r)) {}
  rt::Error Handle(http::Request& req, http::Response& res) override {
    auto block = BlockOf(req);
    if (!block) return block.error();
    // A router error is answered 500 with its text, even when the block number itself is the
    // reason.
    if (rt::Error err = router_->SetUntilBlock(*block)) return http::NewHTTPError(500, err.Message());
    res.NoContent(200);
    return {};
  }

 private:
  std::shared_ptr<EventRouter> router_;
};

class StartValidating final : public server::EchoHandler {
 public:
  explicit StartValidating(std::shared_ptr<Starter> s) : starter_(std::move(s)) {}
  rt::Error Handle(http::Request& req, http::Response& res) override {
    auto block = BlockOf(req);
    if (!block) return block.error();
    // Asked after the body is read, so a malformed body gets its own 400 on a node that is no
    // validator too.
    if (!starter_->IsValidator()) {
      return http::NewHTTPError(400, "node is not running as validator, cannot start validating at a specific block");
    }
    if (rt::Error err = starter_->StartValidatingFrom(req.Ctx(), *block)) return http::NewHTTPError(500, err.Message());
    res.NoContent(200);
    return {};
  }

 private:
  std::shared_ptr<Starter> starter_;
};

class ZelkorSign final : public server::EchoHandler {
 public:
  ZelkorSign(std::shared_ptr<const Signer> s, int64_t max) : signer_(std::move(s)), max_(max) {}
  rt::Error Handle(http::Request& req, http::Response& res) override {
    // A max_ of 0 or less turns the limit off. The limit itself still passes: with 65536, a body
    // of 65536 bytes is signed and one of 65537 gets 413.
    if (max_ > 0 && static_cast<int64_t>(req.body.size()) > max_) {
      return http::NewHTTPError(413, fmt::format("request body exceeds {} bytes", max_));
    }
    // A view of the request's body, not a copy: req.body must stay unchanged until the signer
    // returns.
    auto body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
    auto sig = signer_->SignMessage(req.Ctx(), body);
    // Unlike the router's and the starter's errors, a signing error is answered 400.
    if (!sig) return http::NewHTTPError(400, sig.error().Message());
    res.Send(200, "application/octet-stream", std::string(sig->begin(), sig->end()));
    return {};
  }

 private:
  std::shared_ptr<const Signer> signer_;
  int64_t max_;
};

}  // namespace

std::shared_ptr<server::EchoHandler> NewStopAtBlockHandler(std::shared_ptr<EventRouter> router) {
  return std::make_shared<StopAtBlock>(std::move(router));
}

std::shared_ptr<server::EchoHandler> NewStartValidatingHandler(std::shared_ptr<Starter> starter) {
  return std::make_shared<StartValidating>(std::move(starter));
}

std::shared_ptr<server::EchoHandler> NewZelkorSignHandler(std::shared_ptr<const Signer> signer, int64_t maxBodyBytes) {
  return std::make_shared<ZelkorSign>(std::move(signer), maxBodyBytes);
}

void RegisterRoutes(server::EchoServer& s, std::shared_ptr<server::EchoHandler> stop,
                    std::shared_ptr<server::EchoHandler> start, std::shared_ptr<server::EchoHandler> sign) {
  s.Add("POST", "/admin/stop", server::ToHandler(std::move(stop)));
  s.Add("POST", "/admin/start-validating", server::ToHandler(std::move(start)));
  s.Add("POST", "/admin/zelkor/sign", server::ToHandler(std::move(sign)));
}

}  // namespace tw::admin
