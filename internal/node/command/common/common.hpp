#pragma once

// What every command shares: the flags --config, --password and --debug, each bound to an
// environment variable (a flag given on the command line wins, then the variable, then the
// flag's default), the help printer that lists those variables, and the pre-run steps a
// command runs before its own work.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/cli/command.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::command::common {

// Process-wide values, written while flags are resolved and read by the commands.
inline std::string RootDir;                   // the working directory at start
inline std::vector<std::string> ConfigFiles;  // --config or TARNWELLNODE_CONFIG_PATH
inline std::string Password;                  // --password or TARNWELLNODE_PASSWORD
inline bool Debug = false;                    // --debug
inline bool Upgrade = false;                  // --upgrade of run

inline constexpr std::string_view kEnvPrefix = "TARNWELLNODE";
inline constexpr std::string_view kDefaultConfigPath = "configs/node/config.yaml";

inline const rt::Sentinel ErrCommandUsageError{"invalid command usage"};
inline const rt::Sentinel ErrRunPersistent{"run persistent"};

// A command's error that the command has logged already, line by line: the process entry
// prints nothing more for it (so each failure shows once). Text and causes as the error's.
class ReportedError final : public rt::ErrorValue {
 public:
  explicit ReportedError(rt::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<rt::Error> Unwrap() const override { return {cause_}; }

 private:
  rt::Error cause_;
};
inline rt::Error Reported(rt::Error err) { return err ? rt::MakeError<ReportedError>(std::move(err)) : err; }
inline bool IsReported(const rt::Error& err) { return rt::As<ReportedError>(err) != nullptr; }

// A command's reader of flag values: a key bound to a flag resolves to the flag's value when
// the command line set it, else to the environment variable named after the key (prefix, "_",
// the key in upper case with the replacer applied) when that is set and not empty, else to the
// flag's default.
class Reader {
 public:
  void SetEnvPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  void SetEnvKeyReplacer(std::string from, std::string to);
  void AutomaticEnv() { automaticEnv_ = true; }
  rt::Error BindFlag(const std::string& key, const cli::Flag* flag);

  std::string EnvName(std::string_view key) const;
  std::string GetString(const std::string& key) const;
  // From the environment, a list is split at white space and at commas:
  // "a.yaml b.yaml" and "a.yaml,b.yaml" both give two entries.
  std::vector<std::string> GetStringSlice(const std::string& key) const;

 private:
  const cli::Flag* Bound(const std::string& key) const;
  const char* Env(const std::string& key) const;

  std::string prefix_;
  std::string from_, to_;
  bool automaticEnv_ = false;
  std::vector<std::pair<std::string, const cli::Flag*>> bindings_;
};

using PersistentPreRunEFlagMiddlewareFunc = std::function<rt::Error(cli::Command&, Reader&)>;
using PersistentPreRunEMiddlewareFunc = std::function<rt::Error(cli::Command&, const cli::Args&)>;

// Appends a step to the command's list (the lists are created on first registration).
void RegisterFlagStep(const cli::Command& cmd, PersistentPreRunEFlagMiddlewareFunc step);
void RegisterRunStep(const cli::Command& cmd, PersistentPreRunEMiddlewareFunc step);

// --config/-c (repeatable list, default configs/node/config.yaml, TARNWELLNODE_CONFIG_PATH).
rt::Error SetConfigFlag(cli::Command& cmd);
// --password/-p (TARNWELLNODE_PASSWORD); the command then refuses to run without one.
rt::Error SetPasswordFlag(cli::Command& cmd);
// --debug, bound to Debug.
rt::Error SetDebugFlag(cli::Command& cmd);

// Annotates the persistent flag with its variable, TARNWELLNODE_<base in upper case, "." as
// "_">, and the description. Fails with "flag <name> not found".
rt::Error SetFlagAnnotation(cli::Command& cmd, std::string_view flagName, std::string_view envBase,
                            std::string_view description);

// Help printer: the short description, the usage text and the annotated environment variables.
void CustomHelpFunc(cli::Command& cmd, const cli::Args& args);

// Sets up the reader's environment binding, then runs the command's flag steps and its run
// steps in registration order. A failure is ErrRunPersistent joined with the step's error
// wrapped "flag" or "run".
rt::Error PersistentPreRunE(cli::Command& cmd, const cli::Args& args, Reader& reader);

// Run step: makes every relative entry of ConfigFiles absolute under RootDir.
rt::Error ConfigAbsolutePathPersistentPreRunEMiddleware(cli::Command& cmd, const cli::Args& args);

// Argument check: exactly n positional arguments, else ErrCommandUsageError wrapped
// "accepts <n> arg(s), received <count>".
cli::RunFunc ExactArgs(size_t n);

}  // namespace tw::command::common
