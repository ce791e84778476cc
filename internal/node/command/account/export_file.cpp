#include "internal/node/command/account/export_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/node/command/common/common.hpp"
#include "internal/utils/paths.hpp"

namespace tw::command::account {
namespace {

rt::Error Errno(std::string_view what) { return rt::Errorf("{}: {}", what, std::strerror(errno)); }

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

rt::Error CopyAll(int from, int to) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read");
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Errno("write");
      off += w;
    }
  }
}

}  // namespace

rt::Result<ExportStage> ExportStage::New(std::string_view fileName) {
  // The name is the operator's address text: one path component, or the stage's clean-up
  // could reach outside its folder.
  if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string_view::npos) {
    return rt::Errorf("invalid account address {:?}", fileName);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string pattern = utils::JoinPath({base, "tarnwell-export-XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return rt::Wrap("create staging folder", Errno(pattern));
  return ExportStage(pattern, utils::JoinPath({pattern, fileName}));
}

ExportStage::ExportStage(ExportStage&& other) noexcept : dir_(std::move(other.dir_)), path_(std::move(other.path_)) {
  other.dir_.clear();
  other.path_.clear();
}

ExportStage::~ExportStage() {
  if (dir_.empty()) return;
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

rt::Result<std::string> CopyToExport(const rt::Context&, logging::Logger& logger, const std::string& source,
                                     std::string target) {
  if (target.empty()) return rt::New("target path is required");
  if (!target.starts_with("/")) target = utils::JoinPath({common::RootDir, target});

  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return rt::Wrap("stat target path", Errno(target));
  } else if (S_ISDIR(st.st_mode)) {
    std::string base = BaseName(source);
    target = utils::JoinPath({target, base});
    logger.Debug("Export path is a directory, using account address as filename", "base", base);
  }

  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return rt::Wrap("open account file", Errno(source));
  // The file is written beside the target under a name of its own, created exclusively, and
  // then renamed over it: nothing is ever written through a link planted at the target, and an
  // existing file is replaced whole. A link at the target is refused.
  struct stat lst{};
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    return rt::Wrap("create/open target file", rt::Errorf("{}: is a symbolic link", target));
  }
  auto slash = target.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  std::string staged = utils::JoinPath({dir, "." + BaseName(target) + ".XXXXXX"});
  Fd out{::mkostemp(staged.data(), O_CLOEXEC)};
  if (out.fd < 0) return rt::Wrap("create/open target file", Errno(target));
  struct Unstage {
    std::string path;
    ~Unstage() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } unstage{staged};
  // mkostemp makes the file 0600; set it again so that no creation mask can change it.
  if (::fchmod(out.fd, 0600) != 0) return rt::Wrap("create/open target file", Errno(target));
  if (auto err = CopyAll(in.fd, out.fd)) return rt::Wrap("copy account contents", err);
  if (::fsync(out.fd) != 0) return rt::Wrap("copy account contents", Errno(target));
  if (::rename(staged.c_str(), target.c_str()) != 0) return rt::Wrap("create/open target file", Errno(target));
  unstage.path.clear();
  Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) (void)::fsync(folder.fd);
  return target;
}

}  // namespace tw::command::account
