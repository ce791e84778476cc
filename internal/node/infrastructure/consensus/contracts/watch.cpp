/*
 * Supplies the non-template support for RollupSubscriber and instantiates the template for the
 * events in TW_SUBSCRIPTION_EVENTS. The adapter class passes each call to one shared ZkSynClient,
 * so the subscriber's head reads, header reads and watchdog probe all go through the same client.
 */
#include "internal/node/infrastructure/consensus/contracts/watch_impl.hpp"

#include "internal/node/infrastructure/consensus/contracts/events.hpp"
#include "internal/platform/eth/uint256.hpp"

namespace tw::contracts {

void Signal::Wait() const {
  (void)rt::Select(rt::Context::Background(), Fired());
}

logging::Value OptionalBlock(const std::optional<uint64_t>& block) {
  if (!block) return logging::Value(nullptr);
  return logging::Value(*block);
}

namespace watchdetail {
std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, or returns null on failure. The text is
  // therefore copied before it is freed, a failure falls back to the mangled name, and freeing
  // null does nothing.
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && text ? text : type.name();
  std::free(text);
  return name;
}
}  // namespace watchdetail

namespace {

class ZkSyncSubscriberClient final : public SubscriberClient {
 public:
  explicit ZkSyncSubscriberClient(std::shared_ptr<zksync::ZkSynClient> client) : client_(std::move(client)) {}
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override { return client_->BlockNumber(ctx); }
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, uint64_t block) override {
    return client_->HeaderByNumber(ctx, ethrpc::BlockNumber(ethrpc::BigInt(block)));
  }
  rt::Error CheckConnection(const rt::Context& ctx) override { return client_->CheckConnection(ctx); }

 private:
  std::shared_ptr<zksync::ZkSynClient> client_;
};

}  // namespace

std::shared_ptr<SubscriberClient> NewSubscriberClient(std::shared_ptr<zksync::ZkSynClient> client) {
  return std::make_shared<ZkSyncSubscriberClient>(std::move(client));
}

// Pastes the record type from pkg, Prefix and Event; the other arguments are ignored here.
#define TW_INSTANTIATE(pkg, Prefix, Event, filterArgs, watchArgs, hasTx, counting, watcher, phrase) \
  template class RollupSubscriber<pkg::Prefix##Event>;
TW_SUBSCRIPTION_EVENTS(TW_INSTANTIATE)
#undef TW_INSTANTIATE

}  // namespace tw::contracts
