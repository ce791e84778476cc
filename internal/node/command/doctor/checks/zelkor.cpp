/*
 * Examines a Zelkor installation on disk and its renderer over HTTP, and reports what it finds on
 * the command's stream. CheckZelkor derives the config directory from the configured root and
 * passes it to the configuration, environment and renderer checks, which print their own headline
 * and indented details and return a boolean. The LLM module file is first tested for presence and
 * later parsed for the environment variables its backends refer to, while the web module file
 * supplies the address for the renderer probe. The checks hand each other no results, so a missing
 * file can show up in more than one section.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "internal/node/command/doctor/checks/checks.hpp"
#include "internal/node/command/doctor/checks/print.hpp"
#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/shared/helpers/yaml/node.hpp"
#include "internal/utils/paths.hpp"

namespace tw::command::doctor::checks {
namespace {

// Module configuration files are small; a larger one is refused rather than read.
constexpr std::streamsize kMaxConfigBytes = 1 << 20;

// stat follows symbolic links, so a dangling link counts as missing while a directory of that name
// counts as present. A failure for another reason, such as a parent directory that may not be
// searched, also reads as missing.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Reads one byte more than the limit to tell a file that fits from one that does not: 1048576
// bytes are accepted, while a longer file fills all 1048577 bytes of the buffer and is refused
// without reading the rest.
rt::Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return rt::Errorf("open {}: {}", path, std::strerror(errno));
  std::string text(static_cast<size_t>(kMaxConfigBytes) + 1, '\0');
  in.read(text.data(), kMaxConfigBytes + 1);
  // A file shorter than the buffer ends the read with eofbit and failbit set, which is the normal
  // case here. Only badbit means a real read error; testing the stream itself would refuse every
  // file within the limit.
  if (in.bad()) return rt::Errorf("read {}", path);
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kMaxConfigBytes)) return rt::Errorf("read {}: larger than {} bytes", path, kMaxConfigBytes);
  return text;
}

// enabled has three states: true, false, and empty when the setting is absent or null. key holds
// the text as configured, with a reference such as ${ENV[NAME]} still unexpanded.
struct Backend {
  std::optional<bool> enabled;
  std::string key;
};

// The backends of the LLM module configuration by name (name order).
rt::Result<std::map<std::string, Backend>> ParseBackends(std::string_view text) {
  auto doc = yaml::Parse(text);
  if (!doc) return doc.error();
  std::map<std::string, Backend> out;
  // An empty document, like a missing or null backends entry below, gives an empty map and no
  // error. The caller then reports that no environment variables were found, not that the file
  // cannot be parsed.
  if (doc->IsNull()) return out;
  if (!doc->IsMap()) return rt::Errorf("cannot unmarshal {} into the module configuration", doc->KindName());
  const yaml::Node* backends = doc->Find("backends");
  if (backends == nullptr || backends->IsNull()) return out;
  if (!backends->IsMap()) return rt::Errorf("backends: cannot unmarshal {} into a map", backends->KindName());
  for (const auto& [name, node] : backends->Entries()) {
    Backend b;
    if (node.IsNull()) {
      // A backend with a name and no body is kept with enabled unset and an empty key, so it
      // matches no reference later.
      out[name] = b;
      continue;
    }
    if (!node.IsMap()) return rt::Errorf("backends.{}: cannot unmarshal {} into a backend", name, node.KindName());
    if (const yaml::Node* e = node.Find("enabled"); e != nullptr && !e->IsNull()) {
      // One wrongly typed flag fails the whole parse, so none of the other backends is reported.
      if (e->kind() != yaml::Node::Kind::kBool) return rt::Errorf("backends.{}.enabled: not a boolean", name);
      b.enabled = e->Text() == "true";
    }
    // Unlike enabled, a key that is a map or a list is no error: it stays empty and the backend is
    // passed over when references are collected.
    if (const yaml::Node* k = node.Find("key"); k != nullptr && k->IsScalar()) b.key = k->Text();
    out[name] = b;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: std::isalnum is undefined for negative values, which bytes from
  // 0x80 up would be where char is signed.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The headline depends on the result, so the detail line is kept in finding until the headline is
// out. Any one of the owner, group and other execute bits is enough: mode 0644 fails and 0744
// passes.
bool checkZelkorBinaries(cli::Command& cmd, const std::string& root) {
  const std::string path = utils::JoinPath({root, "bin", "zelkor-modules"});
  struct stat st{};
  std::string finding;
  bool ok = false;
  if (::stat(path.c_str(), &st) != 0) {
    finding = "    ✗ zelkor-modules: not found at " + path;
  } else if ((st.st_mode & 0111) != 0) {
    finding = "    ✓ zelkor-modules: executable";
    ok = true;
  } else {
    finding = "    ✗ zelkor-modules: not executable";
  }
  if (ok) Printf(cmd, "  ✓ Zelkor Binaries: Found at {}\n", root);
  else Printf(cmd, "  ✗ Zelkor Binaries: Issues found in {}\n", root);
  Line(cmd, finding);
  return ok;
}

// Both files are probed before anything is printed because the headline needs both results, and a
// missing first file does not hide the state of the second.
bool checkModuleConfiguration(cli::Command& cmd, const std::string& configDir) {
  const std::string llm = utils::JoinPath({configDir, "zelkor-module-llm.yaml"});
  const std::string web = utils::JoinPath({configDir, "zelkor-module-web.yaml"});
  const bool llmOk = Exists(llm), webOk = Exists(web);
  Line(cmd, llmOk && webOk ? "  ✓ Zelkor Module Configuration:" : "  ✗ Zelkor Module Configuration:");
  Line(cmd, llmOk ? "    ✓ zelkor-module-llm.yaml: Found" : "    ✗ zelkor-module-llm.yaml: Not found at " + llm);
  Line(cmd, webOk ? "    ✓ zelkor-module-web.yaml: Found" : "    ✗ zelkor-module-web.yaml: Not found at " + web);
  return llmOk && webOk;
}

// Passes when at least one variable referenced by a backend that is not disabled has a value.
// Variables without one are still listed with a cross, so with A set and B unset the report shows
// both and the check succeeds.
bool checkEnvironmentVariables(cli::Command& cmd, const std::string& configDir) {
  const std::string path = utils::JoinPath({configDir, "zelkor-module-llm.yaml"});
  auto text = ReadSmallFile(path);
  if (!text) {
    Line(cmd, "  ✗ Environment Variables:");
    Printf(cmd, "    ✗ Cannot read zelkor-module-llm.yaml: {}\n", text.error().Message());
    return false;
  }
  auto backends = ParseBackends(*text);
  if (!backends) {
    Line(cmd, "  ✗ Environment Variables:");
    Printf(cmd, "    ✗ Cannot parse zelkor-module-llm.yaml: {}\n", backends.error().Message());
    return false;
  }
  // Group 1 is the name between the brackets, up to the first closing one. The search accepts text
  // around the reference and takes the first match, so a second reference in the same key is not
  // looked at.
  static const std::regex kReference(R"(\$\{ENV\[([^\]]+)\]\})");
  std::vector<std::string> findings;
  size_t referenced = 0;
  bool anySet = false;
  for (const auto& [name, backend] : *backends) {
    // Only an explicit false leaves a backend out; one that does not mention enabled is examined.
    if (backend.enabled.has_value() && !*backend.enabled) continue;
    std::smatch m;
    // A key written out literally has no variable to look up and adds nothing to the count or the
    // findings.
    if (!std::regex_search(backend.key, m, kReference)) continue;
    ++referenced;
    const std::string variable = m[1];
    const char* value = std::getenv(variable.c_str());
    // A variable that exists but is empty is reported as not set.
    if (value != nullptr && *value != '\0') {
      anySet = true;
      findings.push_back(fmt::format("    ✓ {}: Set (used by {})", variable, name));
    } else {
      findings.push_back(fmt::format("    ✗ {}: Not set (required by {})", variable, name));
    }
  }
  // Differs from having references whose variables are all unset: here there is nothing to list,
  // for example because every backend is disabled or has no reference in its key.
  if (referenced == 0) {
    Line(cmd, "  ✗ Environment Variables:");
    Line(cmd, "    ✗ No environment variables found in zelkor-module-llm.yaml");
    return false;
  }
  Line(cmd, anySet ? "  ✓ Environment Variables:" : "  ✗ Environment Variables:");
  for (const auto& f : findings) Line(cmd, f);
  Line(cmd, anySet ? "    At least one LLM provider is configured" : "    ✗ No LLM provider is configured");
  return anySet;
}

// Falls back to the default renderer, without a message, when the file cannot be read or parsed,
// is not a map, or has no usable webdriver_host. The value is returned as written; the caller
// tests its scheme.
std::string RendererAddress(const std::string& configDir, const DoctorSettings& s) {
  auto text = ReadSmallFile(utils::JoinPath({configDir, "zelkor-module-web.yaml"}));
  if (!text) return s.defaultRenderer;
  auto doc = yaml::Parse(*text);
  if (!doc || !doc->IsMap()) return s.defaultRenderer;
  const yaml::Node* host = doc->Find("webdriver_host");
  if (host == nullptr || !host->IsScalar() || host->Text().empty()) return s.defaultRenderer;
  return host->Text();
}

bool checkWebDriver(cli::Command& cmd, const std::string& configDir, const DoctorSettings& s) {
  const std::string address = RendererAddress(configDir, s);
  // The address may carry credentials in its userinfo, path or query: only scheme://host:port
  // is printed.
  const std::string shown = httpclient::RedactURL(address);
  // The comparison is case-sensitive and needs the scheme written out, so a bare "localhost:4444"
  // is refused here, before any request is made.
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    Printf(cmd, "  ✗ WebDriver: Failed to create request\n");
    Printf(cmd, "    Error: unsupported renderer address {}\n", shown);
    return false;
  }
  auto [ctx, cancel] = rt::WithTimeout(cmd.Context(), s.rendererTimeout);
  httpclient::Request req;
  req.method = "GET";
  // The test page is escaped so that any & or ? of its own stays inside the url parameter. The
  // address is inserted unchanged.
  req.url = fmt::format("{}/render?mode=text&url={}", address, QueryEscape(s.testPage));
  req.ctx = ctx;
  // No more of the answer than is shown is read.
  req.maxResponseBody = s.rendererBodyLimit;
  // The comparison below sees the cut body, so rendererBodyLimit must not be smaller than
  // kTestPageText, or a correct page would never match.
  req.cutResponseBody = true;
  httpclient::PooledTransportSettings transportSettings;
  transportSettings.responseTimeout = s.rendererTimeout;
  auto resp = httpclient::NewPooledTransport(transportSettings)->RoundTrip(req);
  cancel();
  if (!resp) {
    Printf(cmd, "  ✗ WebDriver: Failed to connect to {}\n", shown);
    Printf(cmd, "    Error: {}\n", resp.error().Message());
    Printf(cmd, "    Fix: Be sure to be running `docker compose up` to spin up the WebDriver\n");
    return false;
  }
  std::string body = std::move(resp->body);
  // The match is exact: a trailing newline or any other extra text in the answer makes the check
  // fail.
  if (resp->statusCode == 200 && body == kTestPageText) {
    Printf(cmd, "  ✓ WebDriver: Successfully rendered test page at {}\n", shown);
    return true;
  }
  if (resp->statusCode == 200) {
    Printf(cmd, "  ✗ WebDriver: Received unexpected response from render endpoint\n");
    // Quote turns line breaks and control characters into escapes, so the answer stays on one line
    // of the report and cannot steer the terminal.
    Printf(cmd, "    Response: {}\n", Quote(body));
    Printf(cmd, "    Fix: Check if the WebDriver service is functioning correctly\n");
    return false;
  }
  Printf(cmd, "  ✗ WebDriver: Failed to render test page (status {})\n", resp->statusCode);
  Printf(cmd, "    Response: {}\n", Quote(body));
  Printf(cmd, "    Fix: Check if the WebDriver service is running and accessible at {}\n", shown);
  return false;
}

}  // namespace

// Each result goes into its own variable before they are combined. Calling the checks inside the
// && expression would stop at the first failure and leave the later sections out of the report.
bool CheckZelkor(cli::Command& cmd, const config::Config& cfg, const DoctorSettings& settings) {
  const std::string& root = cfg.Zelkor.RootDir;
  const std::string configDir = utils::JoinPath({root, "config"});
  const bool binaries = checkZelkorBinaries(cmd, root);
  const bool modules = checkModuleConfiguration(cmd, configDir);
  const bool env = checkEnvironmentVariables(cmd, configDir);
  const bool web = checkWebDriver(cmd, configDir, settings);
  const bool all = binaries && modules && env && web;
  Line(cmd, all ? "  All Zelkor checks passed!" : "  Some Zelkor checks failed!");
  return all;
}

}  // namespace tw::command::doctor::checks
