// Test helper: commits numbered batches into the store at argv[1] until it is killed. Batch i
// writes the keys "crash/<i>/<j>" for j < 50 and the sync mark i; after each commit it prints
// i on its own line.

#include <cstdio>

#include <fmt/format.h>

#include "internal/node/infrastructure/db/db.hpp"

int main(int argc, char** argv) {
  using namespace tw;
  if (argc != 2) return 2;
  auto store = db::OpenStore(logging::NewNoLogger(), argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  auto handle = db::NewDB(logging::NewNoLogger(), *store, nullptr);
  uint64_t start = 1;
  if (auto mark = handle->GetRollupSyncData()) start = mark->BlockNumber + 1;
  for (uint64_t i = start;; ++i) {
    rt::Error err = handle->WithWriter([&](db::Writer& w) -> rt::Error {
      for (int j = 0; j < 50; ++j) {
        std::string key = fmt::format("crash/{}/{}", i, j);
        TW_RETURN_IF_ERROR(w.Set(kv::View(key), kv::View(std::string(100, 'v'))));
      }
      return handle->SaveRollupSyncData(w, {i});
    });
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(i));
    std::fflush(stdout);
  }
}
