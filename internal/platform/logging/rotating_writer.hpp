#pragma once

// The size- and age-rotating log file (node.log). When a write would take the file past its
// maximum size, the file is renamed to a backup "node-2026-01-01T10-00-00.000.log" (local or
// UTC time of the rotation) and a fresh file is opened. After each rotation, and once at
// start, a background task removes backups beyond `maxBackups` (0: keep all) and older than
// `maxAgeDays` (0: keep all) and gzips the others into "<backup>.gz".

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::logging {

struct RotatingFileSettings {
  std::string filename{};
  int maxSizeMB = 100;  // 0 or less: 100
  int maxAgeDays = 0;
  int maxBackups = 0;
  bool localTime = false;
  bool compress = false;
  // Wall time used for backup names and ages (the real clock when unset).
  std::shared_ptr<const rt::Clock> clock = nullptr;
};

class RotatingFileWriter final : public LineWriter {
 public:
  explicit RotatingFileWriter(RotatingFileSettings settings);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Opens (or creates) the file; called once by NewRotatingFileWriter.
  rt::Error Open();
  // Appends the line, rotating first when it would not fit. Failures are not reported: a
  // log write never fails its caller. A line longer than the maximum size is dropped.
  void WriteLine(std::string_view line) override;
  // Rotates now.
  rt::Error Rotate();
  // Waits until the background task has handled every rotation so far.
  void WaitMill();

 private:
  rt::Error OpenNewLocked();
  rt::Error RotateLocked();
  void RequestMill();
  void MillLoop();
  void MillOnce();

  RotatingFileSettings settings_;
  size_t maxSize_;
  std::mutex mu_;
  int fd_ = -1;
  size_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  uint64_t millRequested_ = 0;
  uint64_t millDone_ = 0;
  bool stop_ = false;
  std::thread mill_;  // joined by the destructor
};

rt::Result<std::shared_ptr<LineWriter>> NewRotatingFileWriter(const RotatingFileSettings& settings);

}  // namespace tw::logging
