/*
 * Resolves the shared command flags into the process-wide values and runs the steps that do it.
 * While a command is built, the Set functions declare flags and register steps under the command's
 * address; PersistentPreRunE later looks the steps up by that address, so the command object must
 * not move in between. Flag steps read through the Reader, which prefers a changed flag, then the
 * environment, then the flag's default. Run steps follow and may rely on the values already being
 * set.
 */
#include "internal/node/command/common/common.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "internal/utils/paths.hpp"

namespace tw::command::common {
namespace {

// The registries are filled while the command tree is built and by a command's own run just
// before its pre-run, all on the main task; they need no lock.
std::map<const cli::Command*, std::vector<PersistentPreRunEFlagMiddlewareFunc>>& FlagSteps() {
  // A function-local static is constructed on first use, so registration works whatever order the
  // program's static objects are initialised in.
  static std::map<const cli::Command*, std::vector<PersistentPreRunEFlagMiddlewareFunc>> steps;
  return steps;
}

std::map<const cli::Command*, std::vector<PersistentPreRunEMiddlewareFunc>>& RunSteps() {
  static std::map<const cli::Command*, std::vector<PersistentPreRunEMiddlewareFunc>> steps;
  return steps;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kConfigDescription =
    "This environment variable specifies the path to the config file. If not set, the value of the flag --config "
    "is used.\n\n\t\tExample:\n\t\t\tTARNWELLNODE_CONFIG_PATH=configs/node/config.yaml,configs/node/dev/config.yaml.";
constexpr std::string_view kPasswordDescription =
    "This environment variable specifies the password for the account. If not set, the value of the flag "
    "--password is used.";
constexpr std::string_view kEnvHeader =
    "Environment variables:\n\tThe command pays attention to environment variables and change the behavior of some "
    "of the flags. The environment variables marked as \"Boolean\" take their values the same way as Boolean valued "
    "configuration\n\tvariables, e.g. \"true\", \"yes\", \"on\" and positive numbers are taken as \"yes\".";

}  // namespace

void Reader::SetEnvKeyReplacer(std::string from, std::string to) {
  from_ = std::move(from);
  to_ = std::move(to);
}

rt::Error Reader::BindFlag(const std::string& key, const cli::Flag* flag) {
  if (flag == nullptr) return rt::New("flag for \"" + key + "\" is nil");
  bindings_.emplace_back(key, flag);
  return {};
}

// With prefix "TARNWELLNODE" and "." replaced by "_", the key "a.b" becomes "a_b", then "A_B",
// then "TARNWELLNODE_A_B". Replacement runs before upper-casing, so from_ has to match the key as
// it was written.
std::string Reader::EnvName(std::string_view key) const {
  std::string k(key);
  // An empty search text matches at each position, so it must skip the loop. The search resumes
  // after the inserted text, which keeps a replacement that contains from_ from being replaced
  // again without end.
  if (!from_.empty()) {
    for (size_t pos = k.find(from_); pos != std::string::npos; pos = k.find(from_, pos + to_.size())) {
      k.replace(pos, from_.size(), to_);
    }
  }
  k = Upper(k);
  return prefix_.empty() ? k : prefix_ + "_" + k;
}

// The first binding of a key wins; binding the same key again adds an entry that is not reached.
const cli::Flag* Reader::Bound(const std::string& key) const {
  for (const auto& [k, f] : bindings_) {
    if (k == key) return f;
  }
  return nullptr;
}

// A variable that is set but empty counts as unset. The pointer belongs to the process
// environment, so callers copy the text at once.
const char* Reader::Env(const std::string& key) const {
  if (!automaticEnv_) return nullptr;
  const char* v = std::getenv(EnvName(key).c_str());
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string Reader::GetString(const std::string& key) const {
  const cli::Flag* f = Bound(key);
  // A changed flag wins even when its value is empty: with --password "" the environment is not
  // consulted.
  if (f && f->Changed()) return f->StringValue();
  if (const char* env = Env(key)) return env;
  return f ? f->StringValue() : std::string();
}

std::vector<std::string> Reader::GetStringSlice(const std::string& key) const {
  const cli::Flag* f = Bound(key);
  if (f && f->Changed()) return f->SliceValue();
  if (const char* env = Env(key)) {
    std::vector<std::string> out;
    std::string item;
    for (const char* p = env;; ++p) {
      // The terminating zero is treated as a separator too, so the last item is stored before the
      // loop ends. Empty items are dropped: "a.yaml, b.yaml" gives two entries, and "," gives an
      // empty list.
      if (*p == '\0' || *p == ',' || std::isspace(static_cast<unsigned char>(*p))) {
        if (!item.empty()) out.push_back(std::move(item));
        // The clear puts the moved-from string back into a known empty state before the next item.
        item.clear();
        if (*p == '\0') break;
      } else {
        item += *p;
      }
    }
    return out;
  }
  return f ? f->SliceValue() : std::vector<std::string>{};
}

void RegisterFlagStep(const cli::Command& cmd, PersistentPreRunEFlagMiddlewareFunc step) {
  FlagSteps()[&cmd].push_back(std::move(step));
}

void RegisterRunStep(const cli::Command& cmd, PersistentPreRunEMiddlewareFunc step) {
  RunSteps()[&cmd].push_back(std::move(step));
}

rt::Error SetFlagAnnotation(cli::Command& cmd, std::string_view flagName, std::string_view envBase,
                            std::string_view description) {
  cli::Flag* flag = cmd.PersistentFlags().Lookup(flagName);
  if (flag == nullptr) return rt::Errorf("flag {} not found", flagName);
  std::string base = Upper(envBase);
  std::replace(base.begin(), base.end(), '.', '_');
  // This name is built apart from Reader::EnvName, so envBase must agree with the key the flag
  // step binds, or the help names a variable that is not read. "config_path" gives
  // TARNWELLNODE_CONFIG_PATH both ways.
  std::string name = fmt::format("{}_{}", kEnvPrefix, base);
  flag->Annotations = {{"env", {fmt::format("{}\n\t\t{}", name, description)}}};
  return {};
}

rt::Error SetConfigFlag(cli::Command& cmd) {
  cmd.PersistentFlags().StringSlice(
      "config", 'c', {std::string(kDefaultConfigPath)},
      "Path to the config files. Example: --config configs/node/config.yaml --config configs/node/dev/config.yaml.");
  if (auto err = SetFlagAnnotation(cmd, "config", "config_path", kConfigDescription)) {
    return rt::Wrap("set config flag annotation", err);
  }
  // The step runs after parsing, when the flag knows whether it was changed. It looks the flag up
  // again on the command it is handed and captures nothing.
  RegisterFlagStep(cmd, [](cli::Command& c, Reader& reader) -> rt::Error {
    if (auto err = reader.BindFlag("config_path", c.PersistentFlags().Lookup("config"))) {
      return rt::Wrap("bind config flag to reader", err);
    }
    // An empty result leaves ConfigFiles as it was, so the check below fails only if no earlier
    // value exists either.
    if (auto files = reader.GetStringSlice("config_path"); !files.empty()) ConfigFiles = std::move(files);
    if (ConfigFiles.empty()) return rt::New("config file is required");
    return {};
  });
  return {};
}

rt::Error SetPasswordFlag(cli::Command& cmd) {
  cmd.PersistentFlags().String("password", 'p', "", "Password for the account store in the wallet.");
  if (auto err = SetFlagAnnotation(cmd, "password", "password", kPasswordDescription)) {
    return rt::Wrap("set password flag annotation", err);
  }
  RegisterFlagStep(cmd, [](cli::Command& c, Reader& reader) -> rt::Error {
    if (auto err = reader.BindFlag("password", c.PersistentFlags().Lookup("password"))) {
      return rt::Wrap("bind password flag to reader", err);
    }
    // The flag's default is empty, so with neither flag nor variable given, Password keeps its
    // earlier value and the step fails only when that is empty too.
    if (auto password = reader.GetString("password"); !password.empty()) Password = std::move(password);
    if (Password.empty()) return rt::New("password is required");
    return {};
  });
  return {};
}

rt::Error SetDebugFlag(cli::Command& cmd) {
  // The flag is handed the address of Debug and registers no flag step, so the Reader takes no
  // part in it.
  cmd.PersistentFlags().Bool("debug", 0, false, "Force debug (level: DEBUG).", &Debug);
  return {};
}

void CustomHelpFunc(cli::Command& cmd, const cli::Args&) {
  auto& out = cmd.Out();
  if (!cmd.Short.empty()) out << cmd.Short << "\n\n";
  out << cmd.UsageString();
  std::vector<std::string> annotations;
  for (const cli::Flag* f : cmd.PersistentFlags().Sorted()) {
    auto it = f->Annotations.find("env");
    if (it != f->Annotations.end() && !it->second.empty()) annotations.push_back(it->second.front());
  }
  // Without annotated flags the environment section is left out, header included.
  if (annotations.empty()) return;
  out << "\n" << kEnvHeader << "\n";
  for (const auto& a : annotations) out << "\n\t" << a << "\n";
}

rt::Error PersistentPreRunE(cli::Command& cmd, const cli::Args& args, Reader& reader) {
  // The reader must be set up before the flag steps, since they resolve their keys through it. The
  // first failing step ends the run, and later steps are not called.
  reader.SetEnvPrefix(std::string(kEnvPrefix));
  reader.SetEnvKeyReplacer(".", "_");
  reader.AutomaticEnv();
  // find is used rather than the index operator, so a command without steps gets no empty entry.
  if (auto it = FlagSteps().find(&cmd); it != FlagSteps().end()) {
    for (const auto& step : it->second) {
      if (auto err = step(cmd, reader)) return rt::Join(ErrRunPersistent, rt::Wrap("flag", err));
    }
  }
  if (auto it = RunSteps().find(&cmd); it != RunSteps().end()) {
    for (const auto& step : it->second) {
      if (auto err = step(cmd, args)) return rt::Join(ErrRunPersistent, rt::Wrap("run", err));
    }
  }
  return {};
}

rt::Error ConfigAbsolutePathPersistentPreRunEMiddleware(cli::Command&, const cli::Args&) {
  for (auto& file : ConfigFiles) {
    // RootDir must be set by now. Absolute entries are left alone, so running the step twice
    // changes nothing more.
    if (!file.starts_with("/")) file = utils::JoinPath({RootDir, file});
  }
  return {};
}

cli::RunFunc ExactArgs(size_t n) {
  // n is captured by value because the returned check outlives this call.
  return [n](cli::Command&, const cli::Args& args) -> rt::Error {
    if (args.size() == n) return {};
    return rt::Wrap(fmt::format("accepts {} arg(s), received {}", n, args.size()), ErrCommandUsageError);
  };
}

}  // namespace tw::command::common
