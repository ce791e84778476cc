#include "internal/node/api/app/http/handlers/rpc/processor/relay.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>

namespace tw::processor {
namespace {

struct Call {
  rt::Context ctx;
  std::chrono::steady_clock::time_point since;  // when BatchCall took it
  std::vector<ethrpc::BatchElem> batch;
  AsyncRelay::Done done;
  rt::Registration reg;
  std::atomic<bool> finished{false};

  // The first answer wins: the batch's, or the end of the caller's context.
  void Finish(rt::Error err, std::vector<ethrpc::BatchElem> result, bool fromContext) {
    if (finished.exchange(true)) return;
    if (!fromContext) reg.Reset();
    auto d = std::move(done);
    d(std::move(err), std::move(result));
  }
};

}  // namespace

struct MergingRelay::State : std::enable_shared_from_this<MergingRelay::State> {
  std::shared_ptr<http::Poster> poster;
  MergingRelaySettings settings;
  std::mutex mu;
  std::deque<std::shared_ptr<Call>> waiting;
  int inFlight = 0;
  uint64_t nextId = 1;

  struct Group {
    std::vector<std::shared_ptr<Call>> calls;
    uint64_t firstId = 0;
  };

  // With mu held: the next batch to send, merging what waits, if a slot is free.
  Group TakeLocked() {
    Group g;
    if (inFlight >= settings.maxInFlight) return g;
    size_t total = 0;
    while (!waiting.empty()) {
      auto& next = waiting.front();
      if (next->finished.load()) {
        waiting.pop_front();
        continue;
      }
      if (!g.calls.empty() && total + next->batch.size() > settings.maxMergedCalls) break;
      total += next->batch.size();
      g.calls.push_back(std::move(next));
      waiting.pop_front();
    }
    if (g.calls.empty()) return g;
    ++inFlight;
    g.firstId = nextId;
    nextId += total;
    return g;
  }

  void Pump() {
    for (;;) {
      Group g;
      {
        std::lock_guard lock(mu);
        g = TakeLocked();
      }
      if (g.calls.empty()) return;
      Send(std::move(g));
    }
  }

  void Send(Group g) {
    std::vector<ethrpc::BatchElem> merged;
    for (auto& c : g.calls) {
      std::move(c->batch.begin(), c->batch.end(), std::back_inserter(merged));
    }
    std::string body = ethrpc::EncodeBatch(g.firstId, merged);
    // The calls wait in order, so the first has waited longest: the batch is due when it is.
    const auto due = g.calls.front()->since + settings.timeout;
    poster->PostBy(due, std::move(body),
                 [self = shared_from_this(), g = std::move(g), merged = std::move(merged)](rt::Result<http::PostAnswer> answer) mutable {
                   rt::Error err;
                   if (!answer) {
                     err = answer.error();
                   } else if (answer->status < 200 || answer->status > 299) {
                     err = rt::MakeError<ethrpc::HTTPError>(answer->status, std::move(answer->body));
                   } else {
                     err = ethrpc::DecodeBatch(answer->body, g.firstId, merged);
                   }
                   size_t at = 0;
                   for (auto& c : g.calls) {
                     const size_t n = c->batch.size();
                     std::vector<ethrpc::BatchElem> part;
                     if (!err) {
                       part.assign(std::make_move_iterator(merged.begin() + static_cast<std::ptrdiff_t>(at)),
                                   std::make_move_iterator(merged.begin() + static_cast<std::ptrdiff_t>(at + n)));
                     }
                     at += n;
                     c->Finish(err, std::move(part), false);
                   }
                   {
                     std::lock_guard lock(self->mu);
                     --self->inFlight;
                   }
                   self->Pump();
                 });
  }
};

MergingRelay::MergingRelay(std::shared_ptr<http::Poster> poster, MergingRelaySettings settings)
    : state_(std::make_shared<State>()) {
  state_->poster = std::move(poster);
  if (settings.maxInFlight < 1) settings.maxInFlight = 1;
  if (settings.maxMergedCalls < 1) settings.maxMergedCalls = 1;
  state_->settings = settings;
}

MergingRelay::~MergingRelay() { Close(); }

void MergingRelay::Close() {
  state_->poster->Close();
  std::deque<std::shared_ptr<Call>> waiting;
  {
    std::lock_guard lock(state_->mu);
    waiting.swap(state_->waiting);
  }
  for (auto& c : waiting) c->Finish(http::ErrPosterClosed, {}, false);
}

void MergingRelay::BatchCall(const rt::Context& ctx, std::vector<ethrpc::BatchElem> batch, Done done) {
  if (batch.empty()) return done({}, std::move(batch));
  if (ctx.Done()) return done(ctx.Err(), {});
  auto call = std::make_shared<Call>();
  call->ctx = ctx;
  call->batch = std::move(batch);
  call->done = std::move(done);
  // The caller's context may end its wait; the batch it is in runs on for the others.
  std::weak_ptr<Call> weak = call;
  call->reg = ctx.OnDone([weak] {
    if (auto c = weak.lock()) c->Finish(c->ctx.Err(), {}, true);
  });
  {
    std::lock_guard lock(state_->mu);
    call->since = std::chrono::steady_clock::now();  // under the lock: in the order of waiting
    state_->waiting.push_back(std::move(call));
  }
  state_->Pump();
}

rt::Result<std::shared_ptr<MergingRelay>> NewMergingRelay(const std::string& url, MergingRelaySettings settings, int connections) {
  http::PosterSettings ps;
  ps.url = url;
  ps.maxConnections = connections > 0 ? connections : settings.maxInFlight;
  ps.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  auto poster = http::NewPoster(std::move(ps));
  if (!poster) return poster.error();
  return std::make_shared<MergingRelay>(std::move(*poster), settings);
}

}  // namespace tw::processor
