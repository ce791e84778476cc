/*
 * Answers a snapshot request in one of two ways: a checkpoint left on the node when the body names
 * destDir, else a gzipped tar streamed to the client. Streaming checks the free space, takes a
 * checkpoint into a temporary folder, then walks it while libarchive compresses and passes blocks
 * through WriteToSink to the response. The walk and the callback share one Sink, which keeps the
 * write error and stops later output. Failures before the stream starts become HTTP errors; later
 * ones can only abort the stream.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/node/api/ops/http/ops.hpp"
#include "internal/platform/http/json.hpp"
#include "internal/platform/http/stream.hpp"

namespace tw::ops {
namespace {

namespace fs = std::filesystem;

// Where the archive's compressed bytes go: the response stream, until a write fails or the
// walk gives up (then nothing more is sent, not even libarchive's closing blocks).
struct Sink {
  http::ResponseStream* stream = nullptr;
  const rt::Context* ctx = nullptr;
  bool cut = false;
  rt::Error err;
};

// libarchive calls this for each block of compressed output. The -1 makes the libarchive call in
// progress fail, and since cut stays set, blocks flushed later are refused as well.
la_ssize_t WriteToSink(struct archive*, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<Sink*>(data);
  if (sink->cut) return -1;
  if (rt::Error err = sink->stream->Write(*sink->ctx, {static_cast<const uint8_t*>(buf), n})) {
    sink->err = err;
    sink->cut = true;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

class Archive {
 public:
  explicit Archive(Sink& sink) : a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    archive_write_set_format_pax_restricted(a_);
    // Without this the last block would be padded with zeros to the full block size, behind the
    // gzip trailer.
    archive_write_set_bytes_in_last_block(a_, 1);
    open_ = archive_write_open(a_, &sink, nullptr, WriteToSink, nullptr) == ARCHIVE_OK;
  }
  // Freeing an archive that is still open closes it first, which flushes the remaining bytes
  // through WriteToSink. Whoever gives up must therefore set Sink::cut before this runs.
  ~Archive() { archive_write_free(a_); }
  bool Open() const { return open_; }
  struct archive* Get() { return a_; }
  rt::Error Fail(std::string_view what) const { return rt::Errorf("{}: {}", what, archive_error_string(a_) ? archive_error_string(a_) : "archive error"); }
  // End-of-archive blocks and the gzip trailer.
  rt::Error Close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return Fail("close archive");
    return {};
  }

 private:
  struct archive* a_;
  bool open_ = false;
};

class SnapshotHandler final : public server::EchoHandler {
 public:
  SnapshotHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Snapshotter> db, SnapshotSettings settings)
      : logger_(std::move(logger)), db_(std::move(db)), settings_(std::move(settings)) {
    // A replacement has to behave like open(2), returning a negative value with errno set, because
    // Walk builds its error text from errno.
    if (!settings_.openFile) settings_.openFile = [](const std::string& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); };
  }

  rt::Error Handle(http::Request& req, http::Response& res) override {
    auto body = http::ParseJSONOrEmpty(req);
    if (!body) {
      const auto* he = rt::As<http::HTTPError>(body.error());
      return http::NewHTTPError(400, he ? he->Text() : body.error().Message());
    }
    std::string dest;
    if (body->is_object()) {
      // A missing, null or empty destDir all leave dest empty and so select streaming.
      if (const auto* d = body->as_object().if_contains("destDir")) {
        if (!d->is_string() && !d->is_null()) return http::NewHTTPError(400, "destDir must be a string");
        if (d->is_string()) dest = std::string(d->as_string());
      }
    } else {
      return http::NewHTTPError(400, "request body must be a JSON object");
    }
    if (!dest.empty()) return ToDirectory(dest, res);
    return Stream(req, res);
  }

 private:
  rt::Error ToDirectory(const std::string& dest, http::Response& res) {
    if (dest.front() != '/') return http::NewHTTPError(400, "destDir must be an absolute path");
    struct stat st {};
    // lstat does not follow links, so even a dangling symlink counts as existing. Errors other
    // than ENOENT, such as a parent that cannot be searched, are refused too, since absence is not
    // proven.
    if (::lstat(dest.c_str(), &st) == 0 || errno != ENOENT) {
      return http::NewHTTPError(400, "destDir must not exist; it'll be created");
    }
    if (rt::Error err = db_->Checkpoint(dest)) return http::NewHTTPError(500, err.Message());
    res.NoContent(204);
    return {};
  }

  // What a checkpoint of the store into stageDir writes anew: the files it cannot link (all of
  // them on another file system; else all but the table files).
  rt::Result<uint64_t> CopiedBytes(const std::string& stageDir) const {
    struct stat stage {}, store {};
    if (::stat(stageDir.c_str(), &stage) != 0) return rt::Errorf("stat {}: {}", stageDir, std::strerror(errno));
    if (::stat(settings_.storeDir.c_str(), &store) != 0) {
      return rt::Errorf("stat {}: {}", settings_.storeDir, std::strerror(errno));
    }
    // Hard links work only within one file system, so equal device numbers decide. With 900 MB of
    // .sst files and 5 MB of others, the result is 5 MB on the same device and 905 MB on another.
    const bool linked = stage.st_dev == store.st_dev;
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(settings_.storeDir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      if (linked && it->path().extension() == ".sst") continue;
      total += it->file_size(ec);
    }
    // A failure to open or advance the iterator ends the loop, and is reported here rather than
    // returning a partial sum.
    if (ec) return rt::Errorf("read {}: {}", settings_.storeDir, ec.message());
    return total;
  }

  rt::Result<uint64_t> FreeBytes(const std::string& path) const {
    if (settings_.freeBytes) return settings_.freeBytes(path);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return rt::Errorf("statvfs {}: {}", path, std::strerror(errno));
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // give 4096000 bytes. Widening first keeps the product in 64 bits.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }

  // Refuses a snapshot whose staging would not fit in the free space.
  rt::Error CheckFreeSpace(const std::string& stageDir) const {
    // With no store folder configured there is nothing to measure, and the check is skipped.
    if (settings_.storeDir.empty()) return {};
    auto need = CopiedBytes(stageDir);
    if (!need) return need.error();
    auto free = FreeBytes(stageDir);
    if (!free) return free.error();
    // Exactly enough space passes; one byte less is refused.
    if (*free < *need) {
      return rt::Errorf("not enough free space to stage the snapshot under {}: {} bytes free, {} bytes needed", stageDir,
                        *free, *need);
    }
    return {};
  }

  rt::Error Stream(http::Request& req, http::Response& res) {
    std::string base = settings_.stageDir;
    if (base.empty()) {
      // A TMPDIR that is set but empty counts as unset.
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    if (rt::Error err = CheckFreeSpace(base)) {
      logger_->Warn(req.Ctx(), "snapshot refused", "error", err);
      return http::NewHTTPError(507, fmt::format("checkpoint: {}", err.Message()));
    }
    std::string pattern = base + "/tarnwell-snapshot-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      return http::NewHTTPError(500, fmt::format("create temp dir: {}", std::strerror(errno)));
    }
    const fs::path dir(buf.data());
    // Deletes the staged checkpoint on each return below. Errors are dropped because an exception
    // leaving a destructor would end the program.
    struct Remove {
      fs::path d;
      ~Remove() {
        std::error_code ignored;
        fs::remove_all(d, ignored);
      }
    } remove{dir};
    // The folder from mkdtemp already exists, so the checkpoint gets a child path that does not,
    // as ToDirectory also demands of destDir.
    const fs::path root = dir / "snapshot";
    if (rt::Error err = db_->Checkpoint(root.string())) {
      return http::NewHTTPError(500, fmt::format("checkpoint: {}", err.Message()));
    }
    res.headers.Set("Content-Type", "application/gzip");
    res.headers.Set("Content-Disposition", "attachment; filename=\"snapshot.tar.gz\"");
    // The status is fixed at 200 from here on, so everything that can still be refused with an
    // error status has to come before this.
    auto stream = http::StartStream(req, res, 200, {.writeTimeout = settings_.writeTimeout});
    if (!stream) return stream.error();

    // Declared before the archive, which keeps a pointer to it and may call WriteToSink from its
    // destructor.
    Sink sink{stream->get(), &req.Ctx(), false, {}};
    rt::Error err;
    {
      Archive archive(sink);
      if (!archive.Open()) err = archive.Fail("open archive");
      // The empty prefix puts the store's files at the top level of the tar, without the snapshot
      // folder's name.
      if (!err) err = Walk(archive, root, "", sink);
      if (!err && !sink.cut) err = archive.Close();
      // After a failure nothing more reaches the client: the archive is dropped without its
      // closing blocks, and the stream without its last chunk.
      if (err || sink.cut) sink.cut = true;
    }
    // A write error the sink recorded counts even when no libarchive call reported it.
    if (!err && sink.err) err = sink.err;
    if (err) {
      (*stream)->Abort();
      logger_->Error(req.Ctx(), "snapshot stream failed", "error", err);
      return err;
    }
    return (*stream)->Finish(req.Ctx());
  }

  // Depth first in lexical order of names, a directory before its contents.
  rt::Error Walk(Archive& archive, const fs::path& dir, const std::string& prefix, Sink& sink) {
    // Directory iteration has no defined order, so names are gathered and sorted first.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return rt::Errorf("read directory {}: {}", prefix.empty() ? "." : prefix, ec.message());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const fs::path path = dir / name;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return rt::Errorf("stat {}: {}", rel, std::strerror(errno));
      int fd = -1;
      if (S_ISREG(st.st_mode)) {
        // Opened before the header is written, so a file that cannot be opened leaves no entry
        // promising data.
        fd = settings_.openFile(path.string());
        if (fd < 0) return rt::Errorf("open {}: {}", rel, std::strerror(errno));
      }
      struct Closer {
        int fd;
        ~Closer() {
          if (fd >= 0) ::close(fd);
        }
      } closer{fd};
      archive_entry* entry = archive_entry_new();
      archive_entry_copy_stat(entry, &st);
      archive_entry_set_pathname(entry, rel.c_str());
      // lstat reports a nonzero size for directories on many file systems, and the header would
      // then announce data that never follows.
      if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry, 0);
      if (S_ISLNK(st.st_mode)) archive_entry_set_symlink(entry, "");
      int rc = archive_write_header(archive.Get(), entry);
      archive_entry_free(entry);
      // The sink's error is the cause when the client is gone; libarchive's text would only
      // describe the consequence.
      if (rc != ARCHIVE_OK) return sink.err ? sink.err : archive.Fail("write header");
      if (fd >= 0) {
        std::vector<char> chunk(64 << 10);
        // The header has already announced st_size bytes, so exactly that many are sent. Growth
        // since the lstat is ignored, and an early end of file is an error. A size of 150000 takes
        // reads of up to 65536, 65536 and 18928 bytes.
        off_t left = st.st_size;
        while (left > 0) {
          ssize_t n = ::read(fd, chunk.data(), std::min<size_t>(chunk.size(), static_cast<size_t>(left)));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return rt::Errorf("read {}: {}", rel, std::strerror(errno));
          if (n == 0) return rt::Errorf("read {}: file shrank", rel);
          if (archive_write_data(archive.Get(), chunk.data(), static_cast<size_t>(n)) != n) {
            return sink.err ? sink.err : archive.Fail("write data");
          }
          left -= n;
        }
      }
      if (S_ISDIR(st.st_mode)) TW_RETURN_IF_ERROR(Walk(archive, path, rel, sink));
    }
    return {};
  }

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Snapshotter> db_;
  SnapshotSettings settings_;
};

}  // namespace

std::shared_ptr<server::EchoHandler> NewSnapshotHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Snapshotter> db,
                                                        SnapshotSettings settings) {
  return std::make_shared<SnapshotHandler>(std::move(logger), std::move(db), std::move(settings));
}

}  // namespace tw::ops
