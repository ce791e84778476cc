#include "internal/node/api/app/http/handlers/rpc/httpprotocol/handler.hpp"

#include <fmt/format.h>

#include "internal/node/api/app/http/handlers/rpc/decode.hpp"
#include "internal/node/api/app/http/handlers/rpc/httpprotocol/validate.hpp"

namespace tw::httpprotocol {

using rpc::ErrorResponse;
using rpc::Response;

namespace {

// The reply of Answer: empty text is an empty body.
void WriteAnswer(http::Response& res, std::string text) {
  if (text.empty()) return res.NoContent(200);
  res.JSONText(200, std::move(text));
}

}  // namespace

RequestHandler::RequestHandler(logging::CtxLoggerPtr logger, std::shared_ptr<processor::Processor> processor,
                               int64_t maxBodyBytes, int maxBatchSize)
    : logger_(std::move(logger)), processor_(std::move(processor)), maxBodyBytes_(maxBodyBytes), maxBatchSize_(maxBatchSize) {}

void RequestHandler::AnswerBodyTooLarge(http::Response& res) const {
  res.JSONText(413, rpc::EncodeResponse(ErrorResponse(std::nullopt, rpc::kInvalidRequest,
                                                      fmt::format("request body exceeds {} bytes", maxBodyBytes_))));
}

rt::Error RequestHandler::Handle(http::Request& req, http::Response& res) {
  if (CapsBody() && req.body.size() > static_cast<uint64_t>(maxBodyBytes_)) {
    AnswerBodyTooLarge(res);
    return {};
  }
  rpc::DecodedBody body = rpc::DecodeBody(req.body);
  if (body.kind == rpc::DecodedBody::Kind::kInvalid) {
    res.JSONText(200, rpc::EncodeResponse(ErrorResponse(std::nullopt, rpc::kParseError,
                                                        "Parse error as single request: " + body.singleError +
                                                            "\nParse error as batch request: " + body.batchError)));
    return {};
  }
  const bool batch = body.kind == rpc::DecodedBody::Kind::kBatch;
  if (batch && body.elements.empty()) {
    res.JSONText(200, rpc::EncodeResponse(ErrorResponse(std::nullopt, rpc::kInvalidRequest, "Invalid Request")));
    return {};
  }
  if (batch && maxBatchSize_ > 0 && body.elements.size() > static_cast<size_t>(maxBatchSize_)) {
    res.JSONText(200, rpc::EncodeResponse(ErrorResponse(
                          std::nullopt, rpc::kInvalidRequest,
                          fmt::format("batch size {} exceeds maximum allowed {}", body.elements.size(), maxBatchSize_))));
    return {};
  }

  std::vector<Response> responses;
  std::vector<rpc::Request> valid;
  auto admit = [&](rpc::Request r) {
    if (rt::Error err = ValidateRequest(req.validator.get(), r)) {
      // Answered even without an id: a call that is no valid request is no notification either.
      responses.push_back(ErrorResponse(r.ID, rpc::kInvalidRequest, "Invalid Request: " + err.Message()));
      return;
    }
    if (r.NamedParams) {
      if (!rpc::IsNotification(r)) responses.push_back(rpc::NamedParamsResponse(r));
      return;
    }
    valid.push_back(std::move(r));
  };
  if (batch) {
    valid.reserve(body.elements.size());
    for (std::string_view element : body.elements) {
      auto r = rpc::DecodeElement(element);
      if (!r) {
        responses.push_back(rpc::UndecodedResponse(r.error()));
        continue;
      }
      admit(std::move(*r));
    }
  } else if (body.singleInvalid) {
    responses.push_back(rpc::UndecodedResponse(body.singleInvalid));
  } else {
    admit(std::move(body.single));
  }

  rt::Context ctx = rpc::WithClientIP(req.Ctx(), req.realIP);
  // Relayed calls are answered when the chain answers, without holding this task meanwhile.
  std::vector<std::optional<rpc::RawMessage>> ids;
  ids.reserve(valid.size());
  for (const auto& r : valid) ids.push_back(r.ID);
  auto reply = http::Defer(req, res);
  if (!reply) {
    auto processed = processor_->Process(ctx, valid);
    WriteAnswer(res, Answer(ctx, batch, ids, std::move(processed), std::move(responses)));
    return {};
  }
  // On a quick route this runs on a socket task: what may block goes to the handler pool.
  processor_->ProcessAsync(
      ctx, std::move(valid),
      [self = shared_from_this(), ctx, batch, ids = std::move(ids), responses = std::move(responses),
       reply](rt::Result<std::vector<Response>> processed) mutable {
        // The relay's task has the answers of many connections: each is encoded and written on
        // its own connection's task.
        auto answer = std::make_shared<rt::Result<std::vector<Response>>>(std::move(processed));
        reply->Dispatch([self = std::move(self), ctx = std::move(ctx), batch, ids = std::move(ids),
                         responses = std::move(responses), reply, answer]() mutable {
          std::string text = self->Answer(ctx, batch, ids, std::move(*answer), std::move(responses));
          reply->Send([&text](http::Response& r) { WriteAnswer(r, std::move(text)); });
        });
      },
      // Called later too, from another task, for calls that wait first: the pool outlives req.
      [pool = http::HandlerPool(req), reply](std::function<void()> work) {
        if (pool(std::move(work))) return true;
        // The pool's queue is full: answered as the server answers a request it cannot queue.
        reply->Send([](http::Response& r) { http::WriteError(http::Request{}, r, http::NewHTTPError(503)); });
        return true;
      });
  return {};
}

std::string RequestHandler::Answer(const rt::Context& ctx, bool batch, const std::vector<std::optional<rpc::RawMessage>>& ids,
                                   rt::Result<std::vector<Response>> processed, std::vector<Response> responses) {
  if (!processed) {
    logger_->Error(ctx, "processor error", "error", processed.error());
    for (const auto& id : ids) {
      if (id) responses.push_back(ErrorResponse(id, rpc::kInternalError, "Internal error"));
    }
  } else if (responses.empty()) {
    responses = std::move(*processed);
  } else {
    responses.reserve(responses.size() + processed->size());
    for (auto& r : *processed) responses.push_back(std::move(r));
  }

  // Notifications are not answered: a batch of nothing else, or one alone, gets an empty body.
  if (responses.empty()) return {};
  if (batch) return rpc::EncodeResponses(responses);
  std::string text = rpc::EncodeResponse(responses.front());
  logger_->Debug(ctx, "Single request", "response", std::string_view(text).substr(0, 512));
  return text;
}

std::shared_ptr<RequestHandler> NewRequestHandler(logging::CtxLoggerPtr logger, std::shared_ptr<processor::Processor> processor,
                                                  int64_t maxBodyBytes, int maxBatchSize) {
  return std::make_shared<RequestHandler>(std::move(logger), std::move(processor), maxBodyBytes, maxBatchSize);
}

}  // namespace tw::httpprotocol
