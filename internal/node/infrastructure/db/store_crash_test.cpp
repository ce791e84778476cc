// A child process commits numbered batches in a loop and is killed with SIGKILL; the reopened
// store must hold a prefix of whole batches and a sync mark that matches the last one.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/db/db.hpp"
#include "test/fixtures/tempdir.hpp"

extern char** environ;

namespace tw::db {
namespace {

// Starts the child on dir, waits until it has acknowledged `commits` batches, kills it and
// returns the last acknowledged batch number.
uint64_t RunAndKill(const std::string& dir, int commits, useconds_t extraDelay) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string exe = STORE_CRASH_CHILD;
  char* argv[] = {exe.data(), const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");

  FILE* out = fdopen(fds[0], "r");
  uint64_t last = 0;
  char line[64];
  for (int seen = 0; seen < commits && std::fgets(line, sizeof line, out); ++seen) last = std::stoull(line);
  usleep(extraDelay);  // let it get somewhere inside the next batch
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Acknowledgements written before the kill still count.
  while (std::fgets(line, sizeof line, out)) last = std::stoull(line);
  std::fclose(out);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own";
  return last;
}

TEST(StoreCrash, KilledWriterLeavesWholeBatchesAndAMatchingMark) {
  testing::TempDir dir;
  const std::string path = dir.Sub("db");
  struct Round {
    int commits;
    useconds_t delay;
  } rounds[] = {{3, 0}, {40, 300}, {25, 1500}};
  for (const auto& r : rounds) {
    uint64_t acked = RunAndKill(path, r.commits, r.delay);

    auto store = OpenStore(logging::NewNoLogger(), path);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    auto handle = NewDB(logging::NewNoLogger(), *store, nullptr);
    auto mark = handle->GetRollupSyncData();
    ASSERT_TRUE(mark.has_value()) << mark.error().Message();
    EXPECT_GE(mark->BlockNumber, acked) << "an acknowledged (synced) batch was lost";

    std::map<uint64_t, int> keysPerBatch;
    auto it = (*store)->NewIter({.lower = "crash/", .upper = "crash0"});
    ASSERT_TRUE(it.has_value());
    for (; (*it)->Valid(); (*it)->Next()) {
      std::string key(reinterpret_cast<const char*>((*it)->Key().data()), (*it)->Key().size());
      keysPerBatch[std::stoull(key.substr(6, key.find('/', 6) - 6))]++;
    }
    ASSERT_FALSE((*it)->Close());
    // Exactly batches 1..mark, each whole.
    ASSERT_EQ(keysPerBatch.size(), mark->BlockNumber);
    uint64_t expect = 1;
    for (const auto& [batch, n] : keysPerBatch) {
      EXPECT_EQ(batch, expect++);
      EXPECT_EQ(n, 50) << "batch " << batch << " is partial";
    }
    ASSERT_FALSE(handle->Close());
  }
}

}  // namespace
}  // namespace tw::db
