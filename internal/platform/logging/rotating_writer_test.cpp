/*
 * Runs the rotating log writer on a real temporary folder with a fake clock, so that backup names
 * and ages can be predicted to the millisecond. The fixture creates the folder, opens writers on
 * the same log path and lists whatever else lies beside the log. Clean-up happens on the writer's
 * own thread, so tests that check its results call WaitMill before they list the folder.
 */
#include "internal/platform/logging/rotating_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadGzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  // The marker text then shows up in the failed comparison of the calling test.
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the zone, so local-time results do not depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string tmpl = (fs::temp_directory_path() / "tw-rotate-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl's own buffer, so tmpl holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<RotatingFileWriter> Open(RotatingFileSettings s) {
    s.filename = (dir_ / "logs" / "node.log").string();
    s.clock = clock_;
    auto w = NewRotatingFileWriter(s);
    EXPECT_TRUE(w) << w.error().Message();
    // The cast relies on the factory building a RotatingFileWriter; the tests need it for Rotate
    // and WaitMill.
    return std::static_pointer_cast<RotatingFileWriter>(*w);
  }

  // Names in the log folder other than node.log, sorted.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
      if (e.path().filename() != "node.log") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Fills the file to exactly one megabyte, so that the next line rotates it.
  static void Fill(LineWriter& w, char c) {
    // 65535 characters plus the newline make 65536 bytes, and 16 such lines make 1048576, the
    // limit for maxSizeMB = 1. Reaching the limit exactly does not rotate yet.
    const std::string line(64 * 1024 - 1, c);
    for (int i = 0; i < 16; ++i) w.WriteLine(line + "\n");
  }

  fs::path dir_;
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();  // 2026-01-01T00:00:00Z
};

TEST_F(RotatingWriterTest, RotatesBySizeIntoTimestampedBackups) {
  auto w = Open({.maxSizeMB = 1});
  Fill(*w, 'a');
  // 1234 ms after midnight becomes the stamp 00-00-01.234.
  clock_->Advance(1234ms);
  w->WriteLine("next\n");
  w->WaitMill();
  EXPECT_THAT(Backups(), ElementsAre("node-2026-01-01T00-00-01.234.log"));
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "node.log"), 5u);
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "node-2026-01-01T00-00-01.234.log"), 1024u * 1024u);
  // The fresh file inherits 0600 from the first one, which Open created with that mode.
  EXPECT_EQ(fs::status(dir_ / "logs" / "node.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RotatingWriterTest, CompressesBackupsWithGzip) {
  auto w = Open({.maxSizeMB = 1, .compress = true});
  Fill(*w, 'b');
  clock_->Advance(2s);
  w->WriteLine("after\n");
  w->WaitMill();
  // The exact match also shows that the plain backup and the temporary file are gone.
  ASSERT_THAT(Backups(), ElementsAre("node-2026-01-01T00-00-02.000.log.gz"));
  const std::string plain = ReadGzip(dir_ / "logs" / "node-2026-01-01T00-00-02.000.log.gz");
  EXPECT_EQ(plain.size(), 1024u * 1024u);
  EXPECT_EQ(plain.substr(0, 3), "bbb");
}

TEST_F(RotatingWriterTest, KeepsAtMostMaxBackupsNewestFirst) {
  auto w = Open({.maxSizeMB = 1, .maxBackups = 2, .compress = true});
  // Rotates at seconds 1 to 4, of which 3 and 4 survive. The thread may run one pass per rotation
  // or merge several; the end state is the same.
  for (int i = 0; i < 4; ++i) {
    clock_->Advance(1s);
    ASSERT_FALSE(w->Rotate());
  }
  w->WaitMill();
  EXPECT_THAT(Backups(), ElementsAre("node-2026-01-01T00-00-03.000.log.gz", "node-2026-01-01T00-00-04.000.log.gz"));
}

TEST_F(RotatingWriterTest, RemovesBackupsOlderThanMaxAge) {
  fs::create_directories(dir_ / "logs");
  for (const char* name : {"node-2025-12-20T00-00-00.000.log", "node-2025-12-29T12-00-00.000.log.gz",
                           "node-2025-12-30T00-00-00.000.log", "other-2025-01-01T00-00-00.000.log"}) {
    std::ofstream(dir_ / "logs" / name) << "old\n";
  }
  // Opening runs one clean-up pass: with three days kept, the first backup goes.
  auto w = Open({.maxSizeMB = 1, .maxAgeDays = 3});
  // At 2026-01-01T00:00 the cutoff is 2025-12-29T00:00, so the backup from noon that day is still
  // young enough.
  w->WaitMill();
  EXPECT_THAT(Backups(), ElementsAre("node-2025-12-29T12-00-00.000.log.gz", "node-2025-12-30T00-00-00.000.log",
                                     "other-2025-01-01T00-00-00.000.log"));
  // The cutoff moves to 2025-12-30T00:00: the noon backup goes, while the one exactly at the
  // cutoff stays. The "other-" file lacks the prefix and is left alone despite its age.
  clock_->Advance(std::chrono::hours{24});
  ASSERT_FALSE(w->Rotate());
  w->WaitMill();
  EXPECT_THAT(Backups(), ElementsAre("node-2025-12-30T00-00-00.000.log", "node-2026-01-02T00-00-00.000.log",
                                     "other-2025-01-01T00-00-00.000.log"));
}

TEST_F(RotatingWriterTest, BackupNamesUseLocalOrUtcTime) {
  // POSIX zone strings count westward, so -02:00 means two hours ahead of UTC, and 00:00:01 UTC is
  // stamped 02-00-01.
  setenv("TZ", "XYZ-02:00", 1);
  // localtime_r need not reread TZ by itself, hence the explicit call.
  tzset();
  auto utc = Open({.maxSizeMB = 1, .localTime = false});
  ASSERT_FALSE(utc->Rotate());
  clock_->Advance(1s);
  auto local = Open({.maxSizeMB = 1, .localTime = true});
  ASSERT_FALSE(local->Rotate());
  EXPECT_THAT(Backups(), ElementsAre("node-2026-01-01T00-00-00.000.log", "node-2026-01-01T02-00-01.000.log"));
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFile) {
  {
    auto w = Open({.maxSizeMB = 1});
    w->WriteLine("one\n");
  }
  // The first writer was destroyed at the closing brace, so this one finds a closed file with 4
  // bytes in it.
  auto w = Open({.maxSizeMB = 1});
  w->WriteLine("two\n");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "node.log"), "one\ntwo\n");
  EXPECT_THAT(Backups(), IsEmpty());
}

TEST_F(RotatingWriterTest, FailsWhenTheFolderCannotBeMade) {
  // A regular file where the folder should be makes create_directories fail, so Open returns an
  // error and no writer is handed out.
  std::ofstream(dir_ / "file") << "x";
  auto w = NewRotatingFileWriter({.filename = (dir_ / "file" / "node.log").string()});
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace tw::logging
