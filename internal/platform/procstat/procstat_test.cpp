/*
 * Feeds hand-written /proc text to the parsers and checks the resulting figures and refusals, then
 * runs the readers on the live system. Parser tests need no particular host, since their input is
 * literal or built by one helper. Live tests use the test process itself, a forked child and a
 * temporary directory tree, so they check relations such as peak against current size where exact
 * values cannot be known.
 */
#include "internal/platform/procstat/procstat.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tw::procstat {
namespace {

std::string StatLine(std::string_view comm) {
  // pid (comm) state ppid ... with utime 7, stime 3, threads 4, starttime 500, vsize 8192,
  // rss 2 pages and delayacct_blkio_ticks 9 at field 42.
  std::string out = "42 (" + std::string(comm) + ") S";
  // Fields 1 to 3 (pid, command, state) are already in the string, so counting starts at 4 and v
  // lands at its real position in the stat line. Unset fields stay "0", so a parser that is off by
  // one reads 0 instead of the expected number.
  for (int field = 4; field <= 52; ++field) {
    std::string v = "0";
    if (field == 14) v = "7";
    if (field == 15) v = "3";
    if (field == 20) v = "4";
    if (field == 22) v = "500";
    if (field == 23) v = "8192";
    if (field == 24) v = "2";
    if (field == 42) v = "9";
    out += " " + v;
  }
  return out + "\n";
}

TEST(ParseStat, CommandNamesWithBlanksAndParentheses) {
  // A command name may itself contain ") (", so only the last closing parenthesis ends it. With
  // "x) (y" the line starts "42 (x) (y) S", and stopping at the first one would take "(y)" for the
  // state.
  for (std::string_view comm : {"zelkor", "a b", "x) (y", ")"}) {
    auto st = ParseStat(StatLine(comm));
    ASSERT_TRUE(st) << comm << ": " << st.error().Message();
    EXPECT_EQ(st->pid, 42);
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->utimeTicks, 7u);
    EXPECT_EQ(st->stimeTicks, 3u);
    EXPECT_EQ(st->threads, 4);
    EXPECT_EQ(st->startTicks, 500u);
    EXPECT_EQ(st->virtualBytes, 8192u);
    // The stat line gives the resident size in pages but the virtual size in bytes. With 4096-byte
    // pages, 2 pages become 8192 bytes.
    EXPECT_EQ(st->residentBytes, 2u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(st->blkioTicks, 9u);
  }
}

TEST(ParseStat, RefusesBrokenText) {
  // In turn: no text, no parentheses, too few fields, a pid that is no number, and a state longer
  // than one character.
  for (std::string_view text : {"", "42 zelkor S 1 2", "42 (x) S 1 2 3", "x (y) S", "42 (x) SS" }) {
    EXPECT_FALSE(ParseStat(text)) << text;
  }
  std::string bad = StatLine("x");
  // The blanks around 500 pin the match to the start time field, and the replacement keeps the
  // field count, so the malformed number is the only reason to refuse the line.
  bad.replace(bad.find(" 500 "), 5, " -5x ");
  EXPECT_FALSE(ParseStat(bad));
}

TEST(ParseMemInfoAndNetDev, ReadTheFigures) {
  auto mem = ParseMemInfo("MemTotal:  2048 kB\nMemFree:   1024 kB\nMemAvailable: 1536 kB\nCached: 1 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->totalBytes, 2048u * 1024);
  EXPECT_EQ(mem->freeBytes, 1024u * 1024);
  EXPECT_EQ(mem->availableBytes, 1536u * 1024);
  EXPECT_FALSE(ParseMemInfo("Cached: 1 kB\n"));

  // Each interface line holds eight receive counters and then eight transmit counters, so the sent
  // bytes are the ninth number: 4000 for eth0, not the packet count 10 beside 3000.
  auto dev = ParseNetDev(
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo:  100  1 0 0 0 0 0 0  200 2 0 0 0 0 0 0\n"
      "  eth0: 3000 10 0 0 0 0 0 0 4000 20 0 0 0 0 0 0\n");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->size(), 2u);
  EXPECT_EQ((*dev)[1].name, "eth0");
  EXPECT_EQ((*dev)[1].rxBytes, 3000u);
  EXPECT_EQ((*dev)[1].txBytes, 4000u);
  EXPECT_FALSE(ParseNetDev("eth0: 1 2\n"));
}

TEST(ParseStatus, ReadsThreadsAndSizes) {
  auto st = ParseStatus(
      "Name:\tbench\nVmPeak:\t  9000 kB\nVmSize:\t  8192 kB\nVmHWM:\t    300 kB\nVmRSS:\t    200 kB\n"
      "Threads:\t17\nSigQ:\t0/1\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->threads, 17);
  EXPECT_EQ(st->residentBytes, 200u * 1024);
  EXPECT_EQ(st->peakResidentBytes, 300u * 1024);
  EXPECT_EQ(st->virtualBytes, 8192u * 1024);
  EXPECT_EQ(st->peakVirtualBytes, 9000u * 1024);
  // VmSize and VmHWM are missing here, which is an error. VmPeak may be absent, so its absence in
  // the next text is not what makes that one fail.
  EXPECT_FALSE(ParseStatus("VmRSS:\t200 kB\nThreads:\t1\n"));
  // The VmRSS figure exceeds the largest 64-bit value, about 1.8e19, and must be refused rather
  // than wrapped or clamped.
  EXPECT_FALSE(ParseStatus("VmSize: 1 kB\nVmHWM: 1 kB\nVmRSS: 99999999999999999999 kB\nThreads: 1\n"));

  auto self = ReadStatus(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_GE(self->threads, 1);
  EXPECT_GT(self->residentBytes, 0u);
  EXPECT_GE(self->peakResidentBytes, self->residentBytes);
  EXPECT_TRUE(rt::Is(ReadStatus(0).error(), ErrNoProcess));
}

TEST(Process, FollowsItsOwnProcessAndNoOther) {
  auto self = Process::Open(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  // The value_or fallbacks in this test are chosen to fail the check, so an error cannot pass for
  // the expected answer.
  EXPECT_EQ(self->IsRunning().value_or(false), true);
  EXPECT_GT(self->ResidentBytes().value_or(0), 0u);
  EXPECT_LT(std::chrono::system_clock::now() - self->Created(), std::chrono::hours{1});
  EXPECT_GE(self->CPUPercent().value_or(-1), 0.0);

  // A handle that remembers another start time stands for an earlier process with this id.
  auto st = ReadStat(::getpid());
  ASSERT_TRUE(st);
  // Same id, start time one tick later: the handle no longer matches the live process. IsRunning
  // answers with a plain false, while readers of figures return ErrNoProcess.
  Process earlier(::getpid(), st->startTicks + 1, self->Created());
  EXPECT_EQ(earlier.IsRunning().value_or(true), false);
  EXPECT_TRUE(rt::Is(earlier.ResidentBytes().error(), ErrNoProcess));

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Opened before waitpid, because an exited child keeps its id and its /proc entry until it is
  // reaped. Afterwards the id is gone, and a handle obtained here must report that.
  auto handle = Process::Open(child);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (handle) {
    EXPECT_EQ(handle->IsRunning().value_or(true), false);
  }
  EXPECT_TRUE(rt::Is(Process::Open(child).error(), ErrNoProcess));
  EXPECT_TRUE(rt::Is(Process::Open(0).error(), ErrNoProcess));
}

TEST(FileSystem, DirSizeFollowsNoLinkAndStatFSReads) {
  auto root = std::filesystem::temp_directory_path() / ("procstat-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "tree" / "sub");
  std::filesystem::create_directories(root / "outside");
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // sizes are read.
  std::ofstream(root / "tree" / "a") << std::string(100, 'a');
  std::ofstream(root / "tree" / "sub" / "b") << std::string(50, 'b');
  std::ofstream(root / "outside" / "big") << std::string(100000, 'x');
  std::filesystem::create_symlink(root / "outside" / "big", root / "tree" / "link");
  std::filesystem::create_directory_symlink(root / "outside", root / "tree" / "dirlink");
  // A symbolic link's own size is the length of its target path, so the expected sum includes both
  // path lengths.
  auto linkBytes = (root / "outside" / "big").string().size() + (root / "outside").string().size();

  auto size = DirSize((root / "tree").string());
  ASSERT_TRUE(size) << size.error().Message();
  // 100 + 50 bytes from the regular files plus the links themselves. Following either link would
  // add the 100000 bytes of "big".
  EXPECT_EQ(*size, 150 + linkBytes);
  // Unlike WalkSize, which gives 0 for a missing root, DirSize fails. It also refuses a root that
  // is itself a link to a directory.
  EXPECT_FALSE(DirSize((root / "missing").string()));
  EXPECT_FALSE(DirSize((root / "tree" / "dirlink").string()));

  auto usage = StatFS(root.string());
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->totalBytes, 0u);
  EXPECT_FALSE(StatFS((root / "missing").string()));
  std::filesystem::remove_all(root);

  EXPECT_TRUE(ReadMemInfo());
  EXPECT_TRUE(ReadNetDev());
  EXPECT_GT(OpenFDs(::getpid()).value_or(0), 0u);
}

}  // namespace
}  // namespace tw::procstat
