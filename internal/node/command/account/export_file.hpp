#pragma once

// Exported key files: a private staging folder for the file the wallet writes, and the copy of
// that file to the operator's target.

#include <string>
#include <string_view>

#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/context.hpp"

namespace tw::command::account {

// A folder of its own (mode 0700) in TMPDIR, else "/tmp", holding the one staged key file,
// named after the address text. File and folder go when the stage does, whatever happened.
class ExportStage {
 public:
  static rt::Result<ExportStage> New(std::string_view fileName);
  ExportStage(ExportStage&& other) noexcept;
  ExportStage& operator=(ExportStage&&) = delete;
  ~ExportStage();

  const std::string& Path() const { return path_; }

 private:
  ExportStage(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_;
  std::string path_;
};

// Copies the staged file to target and returns the path written: a relative target is taken
// under the start folder (common::RootDir), an existing directory receives a file named after
// the source's base name. The file is staged beside the target and renamed over it, so an
// existing file is replaced whole and never written through; a symbolic link at the target
// is refused. The target ends with mode 0600, also when it existed before.
rt::Result<std::string> CopyToExport(const rt::Context& ctx, logging::Logger& logger, const std::string& source,
                                     std::string target);

}  // namespace tw::command::account
