#include "internal/node/api/app/http/handlers/rpc/processor/relay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"
#include "internal/platform/http/address.hpp"
#include "internal/platform/http/loop.hpp"

namespace tw::processor {
namespace {

struct Call {
  rt::Context ctx;
  std::string client;  // the client's key; empty: no share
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

  // The calls that came on one socket task (or on tasks that are none), waiting. A lane's
  // batches go out from its own task, so that their answers come back there, on the task that
  // writes its connections' answers.
  struct Lane {
    http::Loop* key = nullptr;
    std::shared_ptr<http::Loop> loop;  // none: the lane of the tasks that are no socket task
    std::deque<std::shared_ptr<Call>> waiting;
    bool kicked = false;  // a slot is held for it until its task takes it
  };

  std::mutex mu;
  std::vector<std::unique_ptr<Lane>> lanes;
  int inFlight = 0;  // batches posted, and slots held for kicked lanes
  uint64_t nextId = 1;
  int perClient = 1;                       // a client's share of the slots
  std::map<std::string, int> clientSlots;  // batches in flight with calls of each client

  struct Group {
    std::vector<std::shared_ptr<Call>> calls;
    std::vector<std::string> clients;  // whose calls it carries (each once)
    uint64_t firstId = 0;
  };

  // With mu held: whether call may go out in a new batch, its client below its share.
  bool MayGoLocked(const Call& call) const {
    if (call.client.empty()) return true;
    auto it = clientSlots.find(call.client);
    return it == clientSlots.end() || it->second < perClient;
  }

  // With mu held: the lane's first call that may go out (finished ones dropped from the front).
  const Call* FirstToGoLocked(Lane& lane) {
    while (!lane.waiting.empty() && lane.waiting.front()->finished.load()) lane.waiting.pop_front();
    for (const auto& c : lane.waiting) {
      if (!c->finished.load() && MayGoLocked(*c)) return c.get();
    }
    return nullptr;
  }

  // With mu held.
  Lane& LaneLocked(http::Loop* loop) {
    for (auto& lane : lanes) {
      if (lane->key == loop) return *lane;
    }
    auto lane = std::make_unique<Lane>();
    lane->key = loop;
    if (loop) lane->loop = loop->shared_from_this();
    lanes.push_back(std::move(lane));
    return *lanes.back();
  }

  // With mu held: the lane whose first waiting call has waited longest, so that slots go to
  // the calls in the order they came, whichever task they came on.
  Lane* OldestLocked() {
    Lane* best = nullptr;
    const Call* bestCall = nullptr;
    for (auto& lane : lanes) {
      if (lane->kicked) continue;
      const Call* first = FirstToGoLocked(*lane);
      if (!first) continue;
      if (!bestCall || first->since < bestCall->since) {
        best = lane.get();
        bestCall = first;
      }
    }
    return best;
  }

  // With mu held: the next batch of lane, merging what waits there (the calls of clients at
  // their share stay waiting, in order); it takes a slot unless one is held for it.
  Group TakeLocked(Lane& lane, bool slotHeld) {
    Group g;
    size_t total = 0;
    for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {
      Call& next = **it;
      if (next.finished.load()) {
        it = lane.waiting.erase(it);
        continue;
      }
      const bool joined = next.client.empty() || std::ranges::find(g.clients, next.client) != g.clients.end();
      if (!joined && !MayGoLocked(next)) {
        ++it;
        continue;
      }
      if (!g.calls.empty() && total + next.batch.size() > settings.maxMergedCalls) break;
      total += next.batch.size();
      if (!joined) g.clients.push_back(next.client);
      g.calls.push_back(std::move(*it));
      it = lane.waiting.erase(it);
    }
    if (g.calls.empty()) {
      if (slotHeld) --inFlight;
      return g;
    }
    if (!slotHeld) ++inFlight;
    for (const auto& c : g.clients) ++clientSlots[c];
    g.firstId = nextId;
    nextId += total;
    return g;
  }

  // With mu held: the batch g is answered.
  void DoneLocked(const Group& g) {
    --inFlight;
    for (const auto& c : g.clients) {
      auto it = clientSlots.find(c);
      if (it != clientSlots.end() && --it->second <= 0) clientSlots.erase(it);
    }
  }

  // Sends what waits while slots are free; here: the loop this runs on (none: no socket task).
  void Pump(http::Loop* here) {
    for (;;) {
      Group g;
      Lane* kick = nullptr;
      {
        std::lock_guard lock(mu);
        if (inFlight >= settings.maxInFlight) return;
        Lane* lane = OldestLocked();
        if (!lane) return;
        if (lane->loop && lane->key != here) {
          // Another socket task's calls: that task sends them, on a slot held for it.
          lane->kicked = true;
          ++inFlight;
          kick = lane;
        } else {
          g = TakeLocked(*lane, false);
        }
      }
      if (kick) {
        Kick(*kick);
      } else if (!g.calls.empty()) {
        Send(std::move(g));
      }
    }
  }

  void Kick(Lane& lane) {
    if (lane.loop->Post([self = shared_from_this(), &lane] { self->Kicked(lane); })) return;
    // That task has ended (its server stopped): its callers are gone with it.
    std::deque<std::shared_ptr<Call>> waiting;
    {
      std::lock_guard lock(mu);
      lane.kicked = false;
      --inFlight;
      waiting.swap(lane.waiting);
    }
    for (auto& c : waiting) c->Finish(http::ErrPosterClosed, {}, false);
  }

  // On the lane's own task, with a slot held for it.
  void Kicked(Lane& lane) {
    Group g;
    {
      std::lock_guard lock(mu);
      lane.kicked = false;
      g = TakeLocked(lane, true);
    }
    if (!g.calls.empty()) Send(std::move(g));
    Pump(lane.key);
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
                   {
                     std::lock_guard lock(self->mu);
                     self->DoneLocked(g);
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
                   // The answers are written (on this task, for its own connections) before the
                   // next batch goes: the clients whose calls wait have been sent theirs sooner.
                   self->Pump(http::CurrentLoop());
                 });
  }
};

MergingRelay::MergingRelay(std::shared_ptr<http::Poster> poster, MergingRelaySettings settings)
    : state_(std::make_shared<State>()) {
  state_->poster = std::move(poster);
  if (settings.maxInFlight < 1) settings.maxInFlight = 1;
  if (settings.maxMergedCalls < 1) settings.maxMergedCalls = 1;
  state_->perClient = settings.maxInFlightPerClient > 0 ? settings.maxInFlightPerClient : std::max(1, settings.maxInFlight / 2);
  state_->settings = settings;
}

MergingRelay::~MergingRelay() { Close(); }

void MergingRelay::Close() {
  state_->poster->Close();
  std::deque<std::shared_ptr<Call>> waiting;
  {
    std::lock_guard lock(state_->mu);
    for (auto& lane : state_->lanes) {
      std::move(lane->waiting.begin(), lane->waiting.end(), std::back_inserter(waiting));
      lane->waiting.clear();
    }
  }
  for (auto& c : waiting) c->Finish(http::ErrPosterClosed, {}, false);
}

void MergingRelay::BatchCall(const rt::Context& ctx, std::vector<ethrpc::BatchElem> batch, Done done) {
  if (batch.empty()) return done({}, std::move(batch));
  if (ctx.Done()) return done(ctx.Err(), {});
  auto call = std::make_shared<Call>();
  call->ctx = ctx;
  if (auto ip = rpc::ClientIPFromContext(ctx); ip && !ip->empty()) {
    call->client = http::ClientKey(*ip, state_->settings.clientV6PrefixBits);
  }
  call->batch = std::move(batch);
  call->done = std::move(done);
  // The caller's context may end its wait; the batch it is in runs on for the others.
  std::weak_ptr<Call> weak = call;
  call->reg = ctx.OnDone([weak] {
    if (auto c = weak.lock()) c->Finish(c->ctx.Err(), {}, true);
  });
  http::Loop* here = http::CurrentLoop();
  {
    std::lock_guard lock(state_->mu);
    call->since = std::chrono::steady_clock::now();  // under the lock: in the order of waiting
    state_->LaneLocked(here).waiting.push_back(std::move(call));
  }
  state_->Pump(here);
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
