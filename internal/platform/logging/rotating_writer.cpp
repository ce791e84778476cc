/*
 * Appends log lines to one file and, when a line would push it past the size limit, renames that
 * file to a time-stamped backup and starts a fresh one. Opening the log and rotating it both bump
 * a request counter, which wakes a background thread that finds backups by parsing their names,
 * deletes the surplus and gzips the rest. The descriptor and the byte count are used under mu_,
 * the counters and the stop flag under millMu_. The clean-up pass holds neither lock, so a slow
 * gzip does not hold up log writes.
 */
#include "internal/platform/logging/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace tw::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCompressSuffix = ".gz";
constexpr size_t kMegabyte = 1024 * 1024;

struct NameParts {
  fs::path dir;
  std::string prefix;  // "node-"
  std::string ext;     // ".log"
};

// "logs/node.log" gives "logs", "node-" and ".log"; a bare "node.log" gets "." as its folder, so
// the folder can still be listed.
NameParts Split(const std::string& filename) {
  fs::path p(filename);
  NameParts parts;
  parts.dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  parts.ext = p.extension().string();
  parts.prefix = p.stem().string() + "-";
  return parts;
}

// "node-2026-01-01T10-00-00.000.log"
std::string BackupName(const NameParts& parts, rt::WallTime t, bool local) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t sec = static_cast<std::time_t>(ms / 1000);
  long milli = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms gives
  // sec 0 and milli -1, corrected here to sec -1 and milli 999.
  if (milli < 0) {
    milli += 1000;
    --sec;
  }
  std::tm tm{};
  if (local) {
    localtime_r(&sec, &tm);
  } else {
    gmtime_r(&sec, &tm);
  }
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}{}.{:03d}{}", parts.prefix, stamp, milli, parts.ext);
}

// The time in a backup's name, or none when the name is not a backup of this file.
std::optional<rt::WallTime> BackupTime(std::string_view name, const NameParts& parts, bool local, bool& compressed) {
  // The gzip ending goes first, so a plain backup and its compressed copy parse to the same time.
  compressed = name.ends_with(kCompressSuffix);
  if (compressed) name.remove_suffix(kCompressSuffix.size());
  if (!name.starts_with(parts.prefix) || !name.ends_with(parts.ext)) return std::nullopt;
  name.remove_prefix(parts.prefix.size());
  name.remove_suffix(parts.ext.size());
  // The stamp has a fixed width: 10 characters of date, the T, 8 of time, a dot and 3 digits make
  // 23.
  if (name.size() != 23) return std::nullopt;
  std::tm tm{};
  int milli = 0;
  char tail = 0;
  const std::string stamp(name);
  // The final %c would match an eighth item if text followed the milliseconds, so exactly 7 means
  // the stamp was read to its end.
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &milli, &tail) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving applied at that local time.
  tm.tm_isdst = -1;
  // The zone choice must match the one BackupName used, or ages would be off by the zone's offset.
  const std::time_t sec = local ? std::mktime(&tm) : timegm(&tm);
  if (sec == static_cast<std::time_t>(-1)) return std::nullopt;
  return rt::WallTime{std::chrono::seconds{sec}} + std::chrono::milliseconds{milli};
}

rt::Error Errno(std::string_view what, const std::string& path) {
  return rt::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Writes src gzipped to dst (through a temporary name) and removes src.
rt::Error CompressFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src);
  struct stat st{};
  ::fstat(in, &st);
  // The final name appears only by rename, after the gzip stream is complete. A process that dies
  // midway leaves a .tmp file, not a truncated .gz that would pass for a backup.
  const std::string tmp = dst + ".tmp";
  const int outFd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (outFd < 0) {
    ::close(in);
    return Errno("create", tmp);
  }
  // On success gz owns outFd and gzclose closes it; only on failure must it be closed by hand.
  gzFile gz = gzdopen(outFd, "wb");
  if (!gz) {
    ::close(outFd);
    ::close(in);
    return rt::Errorf("gzip {}: out of memory", tmp);
  }
  std::vector<char> buf(64 * 1024);
  rt::Error err;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno("read", src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      err = rt::Errorf("gzip {}: write failed", tmp);
      break;
    }
  }
  ::close(in);
  // gzclose flushes the last data, so a full disk may show up only here. It also runs after a read
  // or write error, to free the stream, and then the earlier error is kept.
  if (gzclose(gz) != Z_OK && !err) err = rt::Errorf("gzip {}: close failed", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Errno("rename", tmp);
  // The source goes last, because until the rename succeeds it is the only complete copy.
  if (::unlink(src.c_str()) != 0) return Errno("remove", src);
  return {};
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileSettings settings)
    : settings_(std::move(settings)),
      maxSize_(settings_.maxSizeMB > 0 ? static_cast<size_t>(settings_.maxSizeMB) * kMegabyte : 100 * kMegabyte) {
  if (!settings_.clock) settings_.clock = rt::RealClockPtr();
  // Started once settings_ is complete, since the thread reads it without a lock. It sleeps until
  // Open makes the first request.
  mill_ = std::thread([this] { MillLoop(); });
}

// A pending request is still served before the thread ends, so destruction can take as long as a
// whole clean-up pass.
RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard lock(millMu_);
    stop_ = true;
  }
  millCv_.notify_all();
  mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

rt::Error RotatingFileWriter::Open() {
  std::lock_guard lock(mu_);
  const NameParts parts = Split(settings_.filename);
  std::error_code ec;
  fs::create_directories(parts.dir, ec);
  if (ec) return rt::Errorf("create log folder {}: {}", parts.dir.string(), ec.message());
  fd_ = ::open(settings_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return Errno("open log file", settings_.filename);
  struct stat st{};
  // Existing content counts toward the limit, as new lines are appended to it.
  if (::fstat(fd_, &st) == 0) size_ = static_cast<size_t>(st.st_size);
  RequestMill();
  return {};
}

// The caller holds mu_. The new file takes over the permission bits of the one just closed, or
// 0600 when none was open.
rt::Error RotatingFileWriter::OpenNewLocked() {
  mode_t mode = 0600;
  struct stat st{};
  if (fd_ >= 0) {
    if (::fstat(fd_, &st) == 0) mode = st.st_mode & 0777;
    ::close(fd_);
    // If the rename or open below fails, this makes the next WriteLine attempt the rotation again.
    fd_ = -1;
  }
  const NameParts parts = Split(settings_.filename);
  if (::access(settings_.filename.c_str(), F_OK) == 0) {
    const std::string backup = (parts.dir / BackupName(parts, settings_.clock->WallNow(), settings_.localTime)).string();
    if (::rename(settings_.filename.c_str(), backup.c_str()) != 0) return Errno("rename log file", settings_.filename);
  }
  fd_ = ::open(settings_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) return Errno("open new log file", settings_.filename);
  size_ = 0;
  return {};
}

// The clean-up is requested even on error, because the rename may already have produced a new
// backup.
rt::Error RotatingFileWriter::RotateLocked() {
  rt::Error err = OpenNewLocked();
  RequestMill();
  return err;
}

rt::Error RotatingFileWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

void RotatingFileWriter::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (line.size() > maxSize_) return;
  // A line that fills the file exactly still fits: with a limit of 1048576, a 6-byte line at size
  // 1048570 is appended, and the next one rotates.
  if (fd_ < 0 || size_ + line.size() > maxSize_) {
    if (RotateLocked() && fd_ < 0) return;
  }
  // write may accept only part of the line; the rest is sent in further rounds, and size_ grows by
  // what was really written.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_ += static_cast<size_t>(n);
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void RotatingFileWriter::RequestMill() {
  {
    std::lock_guard lock(millMu_);
    ++millRequested_;
  }
  millCv_.notify_all();
}

// The target is fixed on entry, so rotations made during the wait do not prolong it.
void RotatingFileWriter::WaitMill() {
  std::unique_lock lock(millMu_);
  const uint64_t target = millRequested_;
  millCv_.wait(lock, [&] { return millDone_ >= target; });
}

void RotatingFileWriter::MillLoop() {
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [&] { return stop_ || millDone_ < millRequested_; });
    if (millDone_ < millRequested_) {
      // Requests that arrive while one pass runs are all served by the next pass.
      const uint64_t target = millRequested_;
      lock.unlock();
      MillOnce();
      lock.lock();
      // Uses the count read before the pass, as its folder listing may have missed later
      // rotations. If requests went from 3 to 5 meanwhile, done becomes 3 and the loop runs again.
      millDone_ = target;
      millCv_.notify_all();
      continue;
    }
    if (stop_) return;
  }
}

void RotatingFileWriter::MillOnce() {
  if (settings_.maxBackups <= 0 && settings_.maxAgeDays <= 0 && !settings_.compress) return;
  const NameParts parts = Split(settings_.filename);
  struct Backup {
    std::string name;
    rt::WallTime time;
    bool compressed;
  };
  std::vector<Backup> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parts.dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    bool compressed = false;
    if (auto t = BackupTime(name, parts, settings_.localTime, compressed)) files.push_back({name, *t, compressed});
  }
  // Newest first, so the count limit below keeps the most recent backups.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> remove;
  if (settings_.maxBackups > 0) {
    // A backup and its compressed copy count once.
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      std::string base = f.compressed ? f.name.substr(0, f.name.size() - kCompressSuffix.size()) : f.name;
      // With maxBackups 2 and stamps 04, 03 (plain and .gz) and 02, both forms of 03 leave the set
      // at two names; 02 makes it three and is removed.
      preserved.insert(base);
      if (preserved.size() > static_cast<size_t>(settings_.maxBackups)) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (settings_.maxAgeDays > 0) {
    const auto cutoff = settings_.clock->WallNow() - std::chrono::hours{24} * settings_.maxAgeDays;
    std::vector<Backup> remaining;
    // Only strictly older backups go; one exactly at the cutoff stays.
    for (auto& f : files) (f.time < cutoff ? remove : remaining).push_back(f);
    files = std::move(remaining);
  }
  for (const auto& f : remove) fs::remove(parts.dir / f.name, ec);
  // Deletion comes before compression, so no time is spent gzipping files about to go.
  if (!settings_.compress) return;
  for (const auto& f : files) {
    if (f.compressed) continue;
    const std::string src = (parts.dir / f.name).string();
    // A failed compression leaves the plain backup; the next pass tries again.
    (void)CompressFile(src, src + std::string(kCompressSuffix));
  }
}

rt::Result<std::shared_ptr<LineWriter>> NewRotatingFileWriter(const RotatingFileSettings& settings) {
  if (settings.filename.empty()) return rt::New("rotating log file: empty file name");
  auto w = std::make_shared<RotatingFileWriter>(settings);
  // On failure w is released here, and its destructor joins the thread that the constructor
  // started.
  if (auto err = w->Open()) return rt::Wrap("open rotating log file", err);
  return std::shared_ptr<LineWriter>(std::move(w));
}

}  // namespace tw::logging
