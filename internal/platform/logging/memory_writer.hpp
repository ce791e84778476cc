#pragma once

// A LineWriter that keeps every line it is given, for tests:
//   auto out = std::make_shared<logging::MemoryWriter>();
//   logger->SetFileOutput(out, logging::LogLevel::kDebug);
//   EXPECT_THAT(out->Lines(), ...);

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/logging/logger.hpp"

namespace tw::logging {

class MemoryWriter final : public LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // The lines so far, each without its newline.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that contain `text`.
  std::vector<std::string> Matching(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tw::logging
