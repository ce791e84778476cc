/*
 * Reads process, memory, network and disk figures from /proc and statvfs, and adds up the sizes of
 * directory trees. For /proc files the path is the same: ReadSmallFile loads the text, a Parse
 * function splits it with Fields and ParseNumber, and a struct or an error value comes back, so
 * the parsers can run on any text without touching the system. Process ties a pid to its start
 * ticks and reads stat again for each query, so a reused pid is noticed. Of the two directory
 * walkers, the one behind DirSize ends with an error when the tree is too deep, while the one
 * behind WalkSize reports problems to a callback and carries on.
 */
#include "internal/platform/procstat/procstat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace tw::procstat {
namespace {

// 1 << 20 is 1,048,576 bytes. A longer file is refused, not cut short, so no parser sees half a
// file.
constexpr size_t kMaxFileBytes = 1 << 20;

// The whole of a small /proc file; ENOENT and ESRCH become ErrNoProcess.
rt::Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once because building the message may change it.
    int e = errno;
    if (e == ENOENT || e == ESRCH) return rt::Wrap(path, ErrNoProcess);
    return rt::Errorf("open {}: {}", path, std::strerror(e));
  }
  std::string out;
  char buf[4096];
  while (true) {
    // Reads until end of file instead of asking for the size first, since /proc files commonly
    // report a size of 0.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      // The process can exit between open and read, and the read then fails with ESRCH.
      if (e == ESRCH) return rt::Wrap(path, ErrNoProcess);
      return rt::Errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    // Checked before the append, so out never grows past the limit.
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return rt::Errorf("read {}: longer than {} bytes", path, kMaxFileBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// True only if the whole of s is a number: "12" passes, while "12x", " 12" and "" fail. On "12x"
// out has already been set to 12, so callers must not use it after a false return.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Splits at runs of spaces, tabs and newlines and yields no empty fields. The views point into the
// text behind s, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls fn(key, value) for every line "Key: value [kB]" of s whose value is a number, kB values
// in bytes; stops at fn's first error.
rt::Error ForEachFigure(std::string_view s, std::string_view what,
                        const std::function<void(std::string_view key, uint64_t value)>& fn) {
  for (size_t pos = 0; pos < s.size();) {
    auto end = s.find('\n', pos);
    if (end == std::string_view::npos) end = s.size();
    auto f = Fields(s.substr(pos, end - pos));
    // When the last line has no newline, end is s.size() and this moves pos past the end, which
    // finishes the loop.
    pos = end + 1;
    if (f.size() < 2) continue;
    uint64_t v = 0;
    // Skips lines whose second field is text, such as a process name.
    if (!ParseNumber(f[1], v)) continue;
    // "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152. The check comes before the multiplication
    // because unsigned overflow would wrap silently. The key passed on keeps its colon, so callers
    // compare with "VmRSS:".
    if (f.size() > 2 && f[2] == "kB") {
      if (v > UINT64_MAX / 1024) return rt::Errorf("parse {}: value out of range", what);
      v *= 1024;
    }
    fn(f[0], v);
  }
  return {};
}

std::string ProcPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// /proc/<pid>/<leaf> read by parse; ErrNoProcess when no such process exists.
template <class T>
rt::Result<T> ReadProcess(pid_t pid, std::string_view leaf, rt::Result<T> (*parse)(std::string_view)) {
  // Pids start at 1, so zero and negative values are answered without touching /proc.
  if (pid <= 0) return rt::Wrap(fmt::format("pid {}", pid), ErrNoProcess);
  auto text = ReadSmallFile(ProcPath(pid, leaf));
  if (!text) return text.error();
  return parse(*text);
}

}  // namespace

// Parses one line in the form of /proc/<pid>/stat. The command name sits in parentheses and may
// itself hold spaces and parentheses, so the fields are counted from the last ')': in "42 (a) b) S
// 1" the name is "a) b" and the state is S. A search for the first ')' would shift each later
// field.
rt::Result<Stat> ParseStat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return rt::New("parse stat: no command name");
  }
  Stat st;
  // The space before '(' must go, because ParseNumber refuses trailing characters.
  auto pidText = text.substr(0, open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!ParseNumber(pidText, st.pid)) return rt::New("parse stat: bad pid");
  // Field n of proc(5) (counted from 1) is rest[n - 3].
  auto rest = Fields(text.substr(close + 1));
  // The highest field that must exist is 24, at rest[21], hence at least 22 entries.
  if (rest.size() < 22) return rt::Errorf("parse stat: {} fields after the name", rest.size());
  if (rest[0].size() != 1) return rt::New("parse stat: bad state");
  st.state = rest[0][0];
  // Read as signed, so a negative count parses and becomes 0 below instead of a huge unsigned
  // size.
  int64_t rssPages = 0;
  if (!ParseNumber(rest[14 - 3], st.utimeTicks) || !ParseNumber(rest[15 - 3], st.stimeTicks) ||
      !ParseNumber(rest[20 - 3], st.threads) || !ParseNumber(rest[22 - 3], st.startTicks) ||
      !ParseNumber(rest[23 - 3], st.virtualBytes) || !ParseNumber(rest[24 - 3], rssPages)) {
    return rt::New("parse stat: bad number");
  }
  st.residentBytes = rssPages > 0 ? static_cast<uint64_t>(rssPages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
  // delayacct_blkio_ticks (field 42) is missing on old kernels.
  if (rest.size() > 42 - 3 && !ParseNumber(rest[42 - 3], st.blkioTicks)) return rt::New("parse stat: bad number");
  return st;
}

rt::Result<Stat> ReadStat(pid_t pid) { return ReadProcess(pid, "stat", ParseStat); }

// Asks the system once and keeps the answer. The fallback of 100 also keeps the result above zero,
// which the divisions by it depend on.
uint64_t TicksPerSecond() {
  static const uint64_t ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<uint64_t>(t) : uint64_t{100};
  }();
  return ticks;
}

rt::Result<std::chrono::system_clock::time_point> BootTime() {
  auto text = ReadSmallFile("/proc/stat");
  if (!text) return text.error();
  std::string_view s = *text;
  for (size_t pos = 0; pos < s.size();) {
    auto end = s.find('\n', pos);
    if (end == std::string_view::npos) end = s.size();
    auto f = Fields(s.substr(pos, end - pos));
    // The line has the form "btime <seconds since the epoch>".
    if (f.size() == 2 && f[0] == "btime") {
      int64_t secs = 0;
      if (!ParseNumber(f[1], secs)) return rt::New("parse /proc/stat: bad btime");
      return std::chrono::system_clock::time_point{std::chrono::seconds{secs}};
    }
    pos = end + 1;
  }
  return rt::New("parse /proc/stat: no btime");
}

// Adds the start ticks, which count from boot, to the boot time. Whole seconds and the remainder
// are converted separately, so that only a remainder smaller than the tick rate is multiplied by
// 1e9 and the product stays in range. With 100 ticks per second, 12345 ticks give 123 s plus 45 *
// 1e9 / 100 = 450,000,000 ns. The boot time has whole seconds, so the result is no more exact than
// that.
rt::Result<std::chrono::system_clock::time_point> CreationTime(const Stat& stat) {
  auto boot = BootTime();
  if (!boot) return boot.error();
  auto ticks = TicksPerSecond();
  auto since = std::chrono::seconds{stat.startTicks / ticks} +
               std::chrono::nanoseconds{(stat.startTicks % ticks) * 1'000'000'000 / ticks};
  return *boot + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

rt::Result<Status> ParseStatus(std::string_view s) {
  Status st;
  // One bit for each required figure. All four give 1 + 2 + 4 + 8 = 15; VmPeak sets no bit and may
  // be absent. A process without Vm lines, such as a kernel thread, therefore yields an error and
  // not zeros.
  int found = 0;
  auto err = ForEachFigure(s, "status", [&](std::string_view key, uint64_t v) {
    if (key == "Threads:") st.threads = static_cast<int64_t>(v), found |= 1;
    else if (key == "VmRSS:") st.residentBytes = v, found |= 2;
    else if (key == "VmHWM:") st.peakResidentBytes = v, found |= 4;
    else if (key == "VmSize:") st.virtualBytes = v, found |= 8;
    else if (key == "VmPeak:") st.peakVirtualBytes = v;
  });
  if (err) return err;
  if (found != 15) return rt::New("parse status: Threads, VmRSS, VmHWM or VmSize missing");
  return st;
}

rt::Result<Status> ReadStatus(pid_t pid) { return ReadProcess(pid, "status", ParseStatus); }

// Counts the entries of /proc/<pid>/fd, one for each open descriptor; the test for a leading dot
// drops "." and "..".
rt::Result<uint64_t> OpenFDs(pid_t pid) {
  auto path = ProcPath(pid, "fd");
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return rt::Wrap(path, ErrNoProcess);
    return rt::Errorf("open {}: {}", path, std::strerror(errno));
  }
  uint64_t n = 0;
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The directory stream itself holds one descriptor while it is read.
  return pid == ::getpid() && n > 0 ? n - 1 : n;
}

rt::Result<MemInfo> ParseMemInfo(std::string_view s) {
  MemInfo info;
  int found = 0;
  auto err = ForEachFigure(s, "meminfo", [&](std::string_view key, uint64_t bytes) {
    if (key == "MemTotal:") info.totalBytes = bytes, found |= 1;
    else if (key == "MemFree:") info.freeBytes = bytes, found |= 2;
    else if (key == "MemAvailable:") info.availableBytes = bytes, found |= 4;
  });
  if (err) return err;
  // Bits 1 and 2 are required. MemAvailable is missing on old kernels, and the free figure then
  // stands in for it.
  if ((found & 3) != 3) return rt::New("parse meminfo: MemTotal or MemFree missing");
  if ((found & 4) == 0) info.availableBytes = info.freeBytes;
  return info;
}

rt::Result<MemInfo> ReadMemInfo() {
  auto text = ReadSmallFile("/proc/meminfo");
  if (!text) return text.error();
  return ParseMemInfo(*text);
}

rt::Result<std::vector<NetDev>> ParseNetDev(std::string_view s) {
  std::vector<NetDev> out;
  for (size_t pos = 0; pos < s.size();) {
    auto end = s.find('\n', pos);
    if (end == std::string_view::npos) end = s.size();
    auto line = s.substr(pos, end - pos);
    pos = end + 1;
    // Splitting at the colon first also handles a counter that follows the name without a space,
    // as in "eth0:1234".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    auto name = Fields(line.substr(0, colon));
    auto f = Fields(line.substr(colon + 1));
    // The receive side has eight columns, so sent bytes are the ninth, f[8], and nine fields are
    // the minimum.
    if (name.size() != 1 || f.size() < 9) return rt::New("parse net/dev: short line");
    NetDev dev{.name = std::string(name[0])};
    if (!ParseNumber(f[0], dev.rxBytes) || !ParseNumber(f[8], dev.txBytes)) {
      return rt::New("parse net/dev: bad number");
    }
    out.push_back(std::move(dev));
  }
  return out;
}

rt::Result<std::vector<NetDev>> ReadNetDev() {
  auto text = ReadSmallFile("/proc/net/dev");
  if (!text) return text.error();
  return ParseNetDev(*text);
}

// Free space counts the blocks open to ordinary users (f_bavail), while used space is derived from
// all free blocks (f_bfree), so used plus free can be less than the total. With 1000 blocks, 300
// free and 250 available, used is 700 blocks and free is 250.
rt::Result<DiskUsage> StatFS(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return rt::Errorf("statvfs {}: {}", path, std::strerror(errno));
  DiskUsage u;
  u.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  u.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  u.usedBytes = (static_cast<uint64_t>(vfs.f_blocks) - vfs.f_bfree) * vfs.f_frsize;
  return u;
}

namespace {

// Walks below the open directory fd (consumed), counting regular files; depth bounded.
rt::Error WalkDir(int dirFd, int depth, uint64_t& total) {
  // On success the stream owns dirFd and closedir closes it; on failure it must be closed here.
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return rt::Errorf("open directory: {}", std::strerror(errno));
  }
  rt::Error err;
  while (auto* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Does not follow links, so a symlink adds its own size and cannot lead the walk out of the
    // tree or into a loop.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // Each level keeps a directory stream open during the recursion, so the bound limits
      // descriptors as well as stack.
      if (depth >= 256) {
        err = rt::New("directory tree deeper than 256 levels");
        break;
      }
      // O_NOFOLLOW makes the open fail if the directory was swapped for a symlink after fstatat.
      int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      if ((err = WalkDir(child, depth + 1, total))) break;
    }
  }
  ::closedir(dir);
  return err;
}

}  // namespace

// Sums file lengths, not allocated blocks, and counts a file with several hard links once per
// name. Entries that cannot be examined or opened are left out without an error. The path itself
// must be a directory and not a symlink.
rt::Result<uint64_t> DirSize(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return rt::Errorf("open {}: {}", path, std::strerror(errno));
  uint64_t total = 0;
  if (auto err = WalkDir(fd, 0, total)) return rt::Wrap(fmt::format("walk {}", path), err);
  return total;
}

namespace {

constexpr int kMaxWalkDepth = 256;

// Takes over dirFd and adds to total as it goes, so what was counted before a problem stays
// counted. A problem with one entry skips that entry and the walk goes on with its siblings.
// Unlike WalkDir it counts everything that is not a directory, and onError may be empty.
void WalkEntries(int dirFd, const std::string& dirPath, int depth, uint64_t& total, const WalkErrorFunc& onError) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    int e = errno;
    ::close(dirFd);
    if (onError) onError(WalkIssue::kAccess, dirPath, rt::Errorf("open directory: {}", std::strerror(e)));
    return;
  }
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    auto* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0 && onError) {
        onError(WalkIssue::kAccess, dirPath, rt::Errorf("read directory: {}", std::strerror(errno)));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dirPath;
    path.append("/").append(name);
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (onError) onError(WalkIssue::kInfo, path, rt::Errorf("lstat: {}", std::strerror(errno)));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
      continue;
    }
    if (depth >= kMaxWalkDepth) {
      if (onError) onError(WalkIssue::kAccess, path, rt::Errorf("deeper than {} levels", kMaxWalkDepth));
      continue;
    }
    int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (onError) onError(WalkIssue::kAccess, path, rt::Errorf("open directory: {}", std::strerror(errno)));
      continue;
    }
    WalkEntries(child, path, depth + 1, total, onError);
  }
  ::closedir(dir);
}

}  // namespace

// Returns whatever could be counted, so a total of 0 can mean an empty tree or an unreadable path;
// onError tells which. A path that is a file or a symlink gives its own size.
uint64_t WalkSize(const std::string& path, const WalkErrorFunc& onError) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (onError) onError(WalkIssue::kAccess, path, rt::Errorf("lstat: {}", std::strerror(errno)));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (onError) onError(WalkIssue::kAccess, path, rt::Errorf("open directory: {}", std::strerror(errno)));
    return 0;
  }
  uint64_t total = 0;
  WalkEntries(fd, path, 0, total, onError);
  return total;
}

// Records the start ticks along with the pid, because a pid alone may later belong to another
// process.
rt::Result<Process> Process::Open(pid_t pid) {
  auto st = ReadStat(pid);
  if (!st) return st.error();
  auto created = CreationTime(*st);
  if (!created) return created.error();
  return Process(pid, st->startTicks, *created);
}

// The other queries go through here, so figures of a later process with the same pid are never
// returned: differing start ticks count as ErrNoProcess.
rt::Result<Stat> Process::Current() const {
  auto st = ReadStat(pid_);
  if (!st) return st.error();
  if (st->startTicks != startTicks_) return rt::Wrap(fmt::format("pid {} was reused", pid_), ErrNoProcess);
  return st;
}

// A zombie (Z) or dead (X) process still has a stat entry but does not run. A missing or reused
// pid gives false, and other failures stay errors.
rt::Result<bool> Process::IsRunning() const {
  auto st = Current();
  if (st) return st->state != 'Z' && st->state != 'X';
  if (rt::Is(st.error(), ErrNoProcess)) return false;
  return st.error();
}

rt::Result<CPUTimes> Process::Times() const {
  auto st = Current();
  if (!st) return st.error();
  double tck = static_cast<double>(TicksPerSecond());
  return CPUTimes{.user = static_cast<double>(st->utimeTicks) / tck,
                  .system = static_cast<double>(st->stimeTicks) / tck,
                  .iowait = static_cast<double>(st->blkioTicks) / tck};
}

rt::Result<uint64_t> Process::ResidentBytes() const {
  auto st = Current();
  if (!st) return st.error();
  return st->residentBytes;
}

rt::Result<Process::Sizes> Process::Memory() const {
  auto st = Current();
  if (!st) return st.error();
  return Sizes{.residentBytes = st->residentBytes, .virtualBytes = st->virtualBytes};
}

// The average since the process started, not the current load. With 30 s user, 6 s system and 4 s
// iowait over 200 s it is 40 / 200 * 100 = 20, and several busy threads can bring it above 100.
rt::Result<double> Process::CPUPercent() const {
  auto t = Times();
  if (!t) return t.error();
  double age = std::chrono::duration<double>(std::chrono::system_clock::now() - created_).count();
  // The age can be zero or negative for a process just started or after the clock was set back.
  if (age <= 0) return 0.0;
  return (t->user + t->system + t->iowait) / age * 100;
}

}  // namespace tw::procstat
