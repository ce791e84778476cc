#pragma once

// The owner of the node's configuration: loads it (merge, environment overrides, validation,
// conversion), keeps it and the operator credentials, writes it back, and resolves the
// settings that never live in the file.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/node/config/config.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::config {

struct Operator {
  std::string Address;
  std::string Password;
};

class Manager {
 public:
  explicit Manager(logging::LoggerPtr logger);

  // Merges the files from left to right (a later file wins, lists are replaced) into a
  // temporary file, reads it over the built-in defaults with environment overrides, sets the
  // console level, validates and converts. A missing single file leaves the defaults. Nothing
  // of a failed load is kept.
  rt::Result<std::shared_ptr<Config>> LoadConfig(const rt::Context& ctx, const std::vector<std::string>& paths);

  // Writes the whole configuration atomically (a temporary file in the same folder, then a
  // rename) in a form that LoadConfig reads back to the same configuration. Save writes the
  // operator's file: the path that was loaded, or the last of several merged paths (the one
  // that wins every key). SaveTo writes the given path.
  rt::Error Save();
  rt::Error SaveTo(const std::string& path);

  // The loaded configuration, or null before a successful load. Writes into it happen only
  // while the node starts, before any worker runs.
  std::shared_ptr<Config> GetConfig() const;
  // The file that was loaded (the last merged temporary file when several were given).
  std::string ConfigFile() const;

  Operator GetOperator() const;
  // Fails with "operator address is not set" (and changes nothing) without an operator address.
  rt::Error SetOperatorPassword(std::string password);

  std::string NodeID() const;
  bool Upgrade() const;
  void SetUpgrade(bool upgrade);

  // 32 random bytes as 64 lower-case hex characters; held in memory only.
  rt::Result<std::string> ResolveZelkorToken() const;
  // TARNWELLNODE_NODE_OPERATOR_TOKEN without surrounding white space; empty when unset.
  std::string ResolveOperatorToken() const;
  // TARNWELLNODE_NODE_FALLBACK_SIGNING_KEY without surrounding white space; empty when unset.
  std::string ResolveFallbackSigningKey() const;

 private:
  // afterLevel runs once the console has the configured level (the unknown keys' warnings).
  rt::Result<rawConfig> LoadRawConfig(const std::string& file, const std::function<void()>& afterLevel);

  logging::LoggerPtr logger_;
  std::string configFile_;
  std::string saveTarget_;
  std::shared_ptr<Config> config_;
  Operator operator_;
  mutable std::mutex mu_;
};

// Reads one configuration file into the record over what it holds (a step of LoadConfig,
// exposed for the commands that inspect a file): a missing file changes nothing; a path
// without "yaml" in it fails with ErrFileMustYAML; every failure is joined with ErrConfigLoad.
rt::Error LoadFromFile(rawConfig& record, const std::string& path);

// A copy fit for a log line: tokens and keys masked as passwords, endpoint URLs reduced to
// scheme://host:port.
rt::Result<Config> Mask(const Config& config);

rt::Result<Config> DeepCopy(const Config& config);

}  // namespace tw::config
