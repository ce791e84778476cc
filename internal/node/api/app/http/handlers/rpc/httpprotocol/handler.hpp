#pragma once

// JSON-RPC over HTTP (POST /): one request or a batch per body, every request answered under
// its id as sent but notifications (calls without an id), one JSON value per reply, or an empty
// body when there is nothing to answer.

#include <cstdint>
#include <memory>

#include "internal/node/api/app/http/handlers/rpc/processor/processor.hpp"
#include "internal/node/infrastructure/server/echo_server.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::httpprotocol {

class RequestHandler final : public server::EchoHandler, public std::enable_shared_from_this<RequestHandler> {
 public:
  // maxBodyBytes, maxBatchSize: node.rpc.max_request_body_bytes and max_batch_size; 0 or less
  // leaves them uncapped.
  RequestHandler(logging::CtxLoggerPtr logger, std::shared_ptr<processor::Processor> processor, int64_t maxBodyBytes,
                 int maxBatchSize);
  rt::Error Handle(http::Request& req, http::Response& res) override;
  // Whether bodies are capped, and the answer to one over the cap: 413, -32600 "request body
  // exceeds N bytes", id null.
  bool CapsBody() const { return maxBodyBytes_ > 0; }
  void AnswerBodyTooLarge(http::Response& res) const;

 private:
  // The reply's text once the processor is done (ids: the valid requests', in order).
  std::string Answer(const rt::Context& ctx, bool batch, const std::vector<std::optional<rpc::RawMessage>>& ids,
                     rt::Result<std::vector<rpc::Response>> processed, std::vector<rpc::Response> responses);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<processor::Processor> processor_;
  int64_t maxBodyBytes_;
  int maxBatchSize_;
};

std::shared_ptr<RequestHandler> NewRequestHandler(logging::CtxLoggerPtr logger, std::shared_ptr<processor::Processor> processor,
                                                  int64_t maxBodyBytes, int maxBatchSize);

}  // namespace tw::httpprotocol
