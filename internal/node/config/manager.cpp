/*
 * Builds the node's configuration from one or more YAML files, keeps the current one for readers
 * and writes it back to disk. LoadConfig folds the files into one; LoadRawConfig decodes that over
 * a copy of the defaults, sets the log level and runs the checks; Convert then derives the final
 * values, and the result is stored. A refused value travels as a Problem with its key, which
 * LoadConfig turns into the file or environment variable it came from. mu_ guards the stored
 * configuration, both file paths and the operator. The methods lock it themselves, so none may
 * call another locking one while holding it.
 */
#include "internal/node/config/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "internal/node/config/codec.hpp"
#include "internal/node/config/templates.hpp"
#include "internal/node/config/validate.hpp"
#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/shared/helpers/yaml/files.hpp"
#include "internal/utils/deepcopy/deepcopy.hpp"
#include "internal/utils/duration.hpp"
#include "internal/utils/masker/masker.hpp"
#include "internal/utils/quote.hpp"
#include "internal/utils/random.hpp"

namespace tw::config {
namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Narrows the half-open range b to e from both ends. For text that is all blanks b reaches e, the
// second loop does not run and the result is empty.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// An unset variable and one holding only blanks both give an empty string, so callers cannot tell
// them apart.
std::string EnvTrimmed(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? Trim(v) : std::string();
}

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads errno when called, so it must run before any other call that could change it.
rt::Error Errno(std::string_view what) { return rt::Errorf("{}: {}", what, std::strerror(errno)); }

rt::Error LoadFromFileInner(rawConfig& record, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is not an error: the record stays as the caller passed it, which for
    // LoadRawConfig means the defaults.
    if (errno == ENOENT) return {};
    return rt::Wrap(fmt::format("config file: {}", path), Errno("stat " + path));
  }
  if (path.find("yaml") == std::string::npos) return ErrFileMustYAML;

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stat above found the file, so ENOENT here means that it vanished in between.
    if (errno == ENOENT) {
      return rt::Join(ErrFileNotFound, rt::Wrap(fmt::format("configuration not found: {}", path), Errno("open " + path)));
    }
    return rt::Join(ErrConfigInvalid, rt::Wrap(fmt::format("load configuration file: {}", path), Errno("open " + path)));
  }
  std::ostringstream text;
  // For an empty file this sets the fail bit of text, not of in, and the load goes on with empty
  // text.
  text << in.rdbuf();
  if (in.bad()) {
    return rt::Join(ErrConfigInvalid, rt::Wrap(fmt::format("load configuration file: {}", path), Errno("read " + path)));
  }
  auto doc = yaml::Parse(text.str());
  // A null document passes as one without settings. A list or scalar is turned into an error in
  // doc, so that the single return below reports it like a parse failure.
  if (doc && !doc->IsNull() && !doc->IsMap()) {
    doc = rt::Errorf("yaml: the document is a {}, not a map", doc->KindName());
  }
  if (!doc) return rt::Join(ErrConfigInvalid, rt::Wrap(fmt::format("load configuration file: {}", path), doc.error()));

  // The lookup lets environment variables replace values from the file before they are decoded.
  yaml::Node settings = codec::Settings(*doc, [](const std::string& name) { return std::getenv(name.c_str()); });
  if (auto err = codec::Decode(settings, *doc, record)) {
    return rt::Wrap(fmt::format("unmarshal configuration: {}", path), err);
  }
  return {};
}

// A failure of the load's own checks, with the problem it refuses.
rt::Error Refused(rt::Error cause, Problem problem) {
  // Callers leave the problem's Origin empty, because only LoadConfig knows the files given.
  return rt::MakeError<InvalidSettings>(std::move(cause), std::vector<Problem>{std::move(problem)});
}

// Dots become underscores and letters upper case: node.rpc.port gives the prefix followed by
// _NODE_RPC_PORT.
std::string EnvName(std::string_view key) {
  std::string name = std::string(kEnvPrefix) + "_";
  for (char c : key) name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Whether a file's tree (keys lower-cased) holds the key path; a list on the way counts as
// holding what lies in it.
bool Holds(const yaml::Node& tree, const std::string& key) {
  const yaml::Node* n = &tree;
  size_t i = 0;
  // Takes one segment per round. For node.rpc.port (13 characters) i is 0, 5 and 9, then 14, which
  // ends the loop with every segment found. A scalar met before the last segment gives false.
  while (i <= key.size()) {
    if (!n->IsMap()) return n->IsList();
    size_t j = key.find('.', i);
    if (j == std::string::npos) j = key.size();
    n = n->Find(Lower(key.substr(i, j - i)));
    if (n == nullptr) return false;
    i = j + 1;
  }
  return true;
}

// The files the operator gave, as read for the checks that name a file: keys lower-cased, as
// the loader reads them. A file that cannot be read is left out (the load reports it).
struct GivenFile {
  std::string path;
  // Keeps the operator's spelling, which the warnings about unknown keys quote.
  yaml::Node raw;
  yaml::Node lowered;
};

std::vector<GivenFile> ReadGivenFiles(const std::vector<std::string>& paths) {
  std::vector<GivenFile> out;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = yaml::Parse(text.str());
    if (!doc || !doc->IsMap()) continue;
    // A lookup that finds nothing keeps environment values out, so the tree shows only what the
    // file says. It must be built before the document is moved into the result below.
    yaml::Node lowered = codec::Settings(*doc, [](const std::string&) -> const char* { return nullptr; });
    out.push_back({path, std::move(*doc), std::move(lowered)});
  }
  return out;
}

// Where a refused value came from: the environment variable that overrides it, else the last
// file that sets it, else (a default) every file given.
std::string OriginOf(const std::string& key, const std::vector<GivenFile>& files, const std::vector<std::string>& paths) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!Holds(it->lowered, key)) continue;
    // A variable replaces only a key that some file holds.
    std::string leaf = key;
    // Tries the key, then each enclosing section, since a variable may replace a whole section.
    // For node.rpc.port the names end in NODE_RPC_PORT, NODE_RPC and NODE; the first one set and
    // not empty wins.
    while (!leaf.empty()) {
      std::string name = EnvName(leaf);
      if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return "from " + name;
      size_t dot = leaf.rfind('.');
      if (dot == std::string::npos) break;
      leaf.resize(dot);
    }
    return "in " + it->path;
  }
  return "in " + JoinTexts(paths, ", ");
}

Config Convert(const rawConfig& raw) {
  Config c;
  // Copies only the sections both types share; whatever Config adds keeps its initial value.
  static_cast<ConfigSections&>(c) = raw;
  c.Node.Network = DetectNetwork(c.Consensus.AddressManager);
  c.Node.ID = Lower(c.Node.ID);
  // The common interval fills gaps only. With 30s here, a collector set to 10s keeps it and one
  // left empty gets 30s.
  if (!c.Metrics.Interval.empty()) {
    for (auto* collector : {&c.Metrics.Collectors.Node, &c.Metrics.Collectors.Zelkor, &c.Metrics.Collectors.WebDriver}) {
      if (collector->Interval.empty()) collector->Interval = c.Metrics.Interval;
    }
  }
  return c;
}

// Replaces path with text: a temporary file beside it, synced, then renamed over it. A new
// file gets 0666 less the file-creation mask; an existing one keeps its permission bits.
rt::Error WriteAtomically(const std::string& path, std::string_view text) {
  std::filesystem::path target(path);
  std::error_code ec;
  // Following the link first makes the rename replace the file it points to, while the link itself
  // stays.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
    target = std::filesystem::canonical(target, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return rt::Wrap("create configuration file", rt::Errorf("resolve {}: {}", path, ec.message()));
  // A bare file name has no parent, so the current directory is used. The temporary file has to be
  // in the target's directory because rename cannot cross file systems.
  std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();

  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  mode_t mode = exists ? (st.st_mode & 07777) : 0666;

  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name already in use, and only that failure draws another name, up to 100
  // times. Other errors end the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir / fmt::format(".{}.{}.tmp", target.filename().string(), rng() % 1000000000ULL)).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return rt::Wrap("create configuration file", Errno("create " + tmp));

  // Callers build the error as the argument, so errno is read before close and unlink can change
  // it.
  auto fail = [&](rt::Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return rt::Wrap("error creating/updating configuration", err);
  };
  // open applied the file-creation mask to the mode. With a mask of 022 an existing 0664 would
  // come out as 0644; this restores it.
  if (exists && ::fchmod(fd, mode) != 0) return fail(Errno("chmod " + tmp));
  // write may take only part of the text, so what it accepted is cut off the front until nothing
  // is left. An interrupted call is simply repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errno("write " + tmp));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(Errno("sync " + tmp));
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return rt::Wrap("error creating/updating configuration", Errno("close " + tmp));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    rt::Error err = Errno("rename " + tmp);
    ::unlink(tmp.c_str());
    return rt::Wrap("error creating/updating configuration", err);
  }
  // Syncing the directory makes the rename itself last through a crash. A failure here is not
  // reported, as the new file is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Manager::Manager(logging::LoggerPtr logger) : logger_(std::move(logger)) {}

rt::Error LoadFromFile(rawConfig& record, const std::string& path) {
  if (auto err = LoadFromFileInner(record, path)) return rt::Join(ErrConfigLoad, err);
  return {};
}

rt::Result<std::shared_ptr<Config>> Manager::LoadConfig(const rt::Context&, const std::vector<std::string>& paths) {
  if (paths.empty()) return rt::New("no config files provided");
  logger_->Debug("Loading config", "files", JoinTexts(paths, ", "));

  std::string current = paths.front();
  // Folds from the left: for a, b and c, a is merged with b and the result with c. A single path
  // is used as it is.
  for (size_t i = 1; i < paths.size(); ++i) {
    auto merged = yaml::MergeYAMLFiles(current, paths[i]);
    if (!merged) return rt::Wrap(fmt::format("merge config files '{}' and '{}'", current, paths[i]), merged.error());
    current = *merged;
  }

  // Keys no setting reads are named per file the operator wrote, not per merged file.
  const std::vector<GivenFile> given = ReadGivenFiles(paths);
  std::vector<std::pair<std::string, codec::UnknownKey>> unknown;
  for (const auto& f : given) {
    for (auto& u : codec::UnknownKeys(f.raw)) unknown.emplace_back(f.path, std::move(u));
  }
  // Run by LoadRawConfig once the configured log level is in force, so that level decides whether
  // the warnings show.
  auto warnUnknown = [&] {
    for (const auto& [path, u] : unknown) {
      if (u.Nearest.empty()) {
        logger_->Warn("unknown configuration key, ignored", "key", u.Key, "file", path);
      } else {
        logger_->Warn("unknown configuration key, ignored", "key", u.Key, "file", path, "did_you_mean", u.Nearest);
      }
    }
  };

  auto raw = LoadRawConfig(current, warnUnknown);
  if (!raw) {
    const auto* invalid = rt::As<InvalidSettings>(raw.error());
    // Failures that name no setting, such as an unreadable file, have no origin to look up and go
    // back unchanged.
    if (invalid == nullptr) return raw.error();
    std::vector<Problem> problems = invalid->Problems();
    for (auto& p : problems) p.Origin = OriginOf(p.Key, given, paths);
    return rt::MakeError<InvalidSettings>(raw.error(), std::move(problems));
  }

  auto config = std::make_shared<Config>(Convert(*raw));
  {
    // Taken only now because LoadRawConfig locks mu_ itself.
    std::lock_guard lock(mu_);
    if (config->Node.Mode == kModeValidator && !config->Node.OperatorAddress.empty()) {
      // Each such load clears the password, so SetOperatorPassword has to be called after it.
      operator_ = {Lower(config->Node.OperatorAddress), ""};
    }
    // Save writes to the last file given, not to the merged one that configFile_ names.
    saveTarget_ = paths.back();
    config_ = config;
  }

  if (logger_->IsLevelEnabled(logging::LogLevel::kDebug)) {
    auto masked = Mask(*config);
    if (masked) {
      logger_->Debug("Configuration", "config", logging::RawJson{codec::ToJSON(codec::Encode(*masked, false))});
    } else {
      logger_->Warn("Failed to mask config", "error", masked.error());
    }
  }
  return config;
}

// Holds mu_ throughout, also while afterLevel runs, so that callback must not call a Manager
// method that locks it. A failed load puts the former configFile_ back; a log level already
// applied stays.
rt::Result<rawConfig> Manager::LoadRawConfig(const std::string& file, const std::function<void()>& afterLevel) {
  std::lock_guard lock(mu_);
  const std::string previous = configFile_;
  configFile_ = file;
  auto fail = [&](rt::Error err) -> rt::Result<rawConfig> {
    configFile_ = previous;
    return err;
  };

  // Decoding over a copy of the defaults gives each key absent from the file its default value.
  auto raw = deepcopy::DeepCopy(DefaultRawConfig());
  if (!raw) return fail(rt::Wrap("deep copy default node config", raw.error()));
  if (auto err = LoadFromFile(*raw, file)) return fail(err);

  auto level = logging::ParseLogLevel(raw->Logging.Level);
  if (!level) {
    return fail(Refused(rt::Wrap(fmt::format("parse log level '{}'", raw->Logging.Level), level.error()),
                        {.Key = "logging.level", .Value = raw->Logging.Level,
                         .Reason = "not a level (TRACE, DEBUG, INFO, WARN, ERROR or FATAL, in upper case)", .Origin = {}}));
  }
  logger_->Debug("Updating log level from config", "new level", raw->Logging.Level);
  if (raw->Logging.JSON) {
    logger_->SetConsoleLevel(*level);
  } else {
    logger_->SetConsoleOutput(logging::DefaultConsoleOutput(), *level);
  }
  if (afterLevel) afterLevel();

  std::vector<Problem> tagProblems;
  if (auto messages = ValidateTags(*raw, &tagProblems); !messages.empty()) {
    return fail(rt::MakeError<InvalidSettings>(
        rt::Wrap(fmt::format("node: {}", JoinTexts(messages, "\n")), ErrConfigValidationFailed), std::move(tagProblems)));
  }
  constexpr std::string_view kNotAddress = "not an address (0x and 40 hexadecimal digits)";
  // Addresses are checked only in validator mode, and an empty one is accepted.
  if (raw->Node.Mode == kModeValidator) {
    const auto& wallet = raw->Node.ValidatorWalletAddress;
    if (!wallet.empty() && !IsAddress(wallet)) {
      return fail(Refused(rt::Wrap(fmt::format("node: invalid validator wallet address format: {}", utils::Quote(wallet)),
                                   ErrConfigValidationFailed),
                          {.Key = "node.validatorWalletAddress", .Value = wallet, .Reason = std::string(kNotAddress),
                           .Origin = {}}));
    }
    const auto& op = raw->Node.OperatorAddress;
    if (!op.empty() && !IsAddress(op)) {
      return fail(Refused(rt::Wrap(fmt::format("node: invalid operator address format: {}", utils::Quote(op)),
                                   ErrConfigValidationFailed),
                          {.Key = "node.operatorAddress", .Value = op, .Reason = std::string(kNotAddress), .Origin = {}}));
    }
  }
  struct DurationText {
    std::string_view key;
    std::string_view section;
    std::string_view name;
    // A reference into raw, which outlives the loop.
    const std::string& value;
  };
  for (const DurationText& t : {DurationText{"zelkor.sync_wait_timeout", "zelkor", "sync_wait_timeout", raw->Zelkor.SyncWaitTimeout},
                                DurationText{"node.rpc.chain_read_timeout", "node", "rpc.chain_read_timeout",
                                             raw->Node.RPC.ChainReadTimeout},
                                DurationText{"consensus.chain_submit_buffer", "consensus", "chain_submit_buffer",
                                             raw->Consensus.ChainSubmitBuffer}}) {
    if (t.value.empty()) continue;
    if (auto d = utils::ParseDuration(t.value); !d) {
      return fail(Refused(rt::Wrap(fmt::format("{}: invalid {} {}: {}", t.section, t.name, utils::Quote(t.value),
                                               d.error().Message()),
                                   ErrConfigValidationFailed),
                          {.Key = std::string(t.key), .Value = t.value, .Reason = "not a duration: " + d.error().Message(),
                           .Origin = {}}));
    }
  }
  // Runs last, when the formats above are known to be good, and reports all its problems together.
  if (auto problems = ValidateValues(*raw); !problems.empty()) {
    std::vector<std::string> lines;
    for (const auto& p : problems) lines.push_back(p.Line());
    return fail(rt::MakeError<InvalidSettings>(rt::Wrap(JoinTexts(lines, "\n"), ErrConfigValidationFailed),
                                               std::move(problems)));
  }
  return raw;
}

rt::Error Manager::Save() {
  std::string target;
  {
    std::lock_guard lock(mu_);
    target = saveTarget_.empty() ? configFile_ : saveTarget_;
  }
  if (target.empty()) return rt::New("configuration is not loaded");
  return SaveTo(target);
}

rt::Error Manager::SaveTo(const std::string& path) {
  auto config = GetConfig();
  if (!config) return rt::New("configuration is not loaded");
  return WriteAtomically(path, yaml::Emit(codec::Encode(*config, true)));
}

// Returns the shared record, not a copy. A later load stores a new record, and callers go on
// holding the one they got.
std::shared_ptr<Config> Manager::GetConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::string Manager::ConfigFile() const {
  std::lock_guard lock(mu_);
  return configFile_;
}

Operator Manager::GetOperator() const {
  std::lock_guard lock(mu_);
  return operator_;
}

rt::Error Manager::SetOperatorPassword(std::string password) {
  std::lock_guard lock(mu_);
  // The address is set by loading a validator configuration that names an operator, so that has to
  // come first.
  if (operator_.Address.empty()) return rt::New("operator address is not set");
  operator_.Password = std::move(password);
  return {};
}

std::string Manager::NodeID() const {
  auto config = GetConfig();
  return config ? config->Node.ID : std::string();
}

bool Manager::Upgrade() const {
  auto config = GetConfig();
  return config && config->Upgrade;
}

// Does nothing before the first load, and the next load starts with a new record that does not
// carry the flag over.
void Manager::SetUpgrade(bool upgrade) {
  if (auto config = GetConfig()) config->Upgrade = upgrade;
}

// Draws 32 new random bytes on each call and stores nothing, so a caller that needs the same token
// again must keep it.
rt::Result<std::string> Manager::ResolveZelkorToken() const {
  std::array<uint8_t, 32> bytes{};
  if (auto err = utils::RandomBytes(bytes)) return rt::Wrap("generate zelkor admin token", err);
  return eth::HexEncode(bytes);
}

std::string Manager::ResolveOperatorToken() const { return EnvTrimmed(kOperatorTokenEnv); }

std::string Manager::ResolveFallbackSigningKey() const { return EnvTrimmed(kFallbackSigningKeyEnv); }

// Works on a copy, so the configuration in use keeps its real values. LoadConfig logs the result,
// so a new secret setting, or a URL that may carry credentials, has to be masked here too.
rt::Result<Config> Mask(const Config& config) {
  const auto& m = masker::Default();
  Config out = config;
  out.Node.Admin.ZelkorToken = m.Password(config.Node.Admin.ZelkorToken);
  out.Node.OperatorToken = m.Password(config.Node.OperatorToken);
  out.Node.FallbackSigningKey = m.Password(config.Node.FallbackSigningKey);
  out.Rollup.TarnwellChainRpcURL = m.URL(config.Rollup.TarnwellChainRpcURL);
  out.Rollup.TarnwellChainWebSocketURL = m.URL(config.Rollup.TarnwellChainWebSocketURL);
  out.Zelkor.ManagerURL = m.URL(config.Zelkor.ManagerURL);
  return out;
}

rt::Result<Config> DeepCopy(const Config& config) { return deepcopy::DeepCopy(config); }

}  // namespace tw::config
