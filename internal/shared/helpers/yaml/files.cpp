/*
 * Reads YAML files as maps, merges them deeply and writes trees to disk. MergeYAMLFiles chains
 * these steps: both inputs pass through ReadYAMLToMap, MergeMaps folds the override into the base
 * tree in memory, and WriteTempFileYAML stores the result under a new name, so neither input is
 * changed. Both writers emit the tree first and share WriteAll for the descriptor, which they
 * close themselves.
 */
#include "internal/shared/helpers/yaml/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tw::yaml {
namespace {

rt::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return rt::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return rt::Errorf("read {}: {}", path, std::strerror(errno));
  return buf.str();
}

rt::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::Errorf("write {}: {}", path, std::strerror(errno));
    }
    // write may take fewer bytes than it was given, so the part already written is dropped and the
    // loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

}  // namespace

rt::Result<Node> ReadYAMLToMap(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  auto node = Parse(*text);
  if (!node) return node.error();
  // An empty document becomes an empty map, so an empty override changes nothing. Other kinds are
  // refused because MergeMaps needs Entries(), which throws on anything but a map.
  if (node->IsNull()) return Node::MakeMap();
  if (!node->IsMap()) return rt::Errorf("yaml: the document of {} is a {}, not a map", path, node->KindName());
  return node;
}

Node& MergeMaps(Node& destination, const Node& source) {
  for (const auto& [key, value] : source.Entries()) {
    Node* existing = destination.Find(key);
    // Merging {a: {y: 2}} into {a: {x: 1}} gives {a: {x: 1, y: 2}}; if either a were a scalar or a
    // list, the source's a would replace the other whole.
    if (existing != nullptr && existing->IsMap() && value.IsMap()) {
      MergeMaps(*existing, value);
    } else {
      destination.Set(key, value);
    }
  }
  return destination;
}

rt::Result<std::string> WriteTempFileYAML(const Node& value) {
  std::string dir = std::filesystem::absolute(TempDir()).string();
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + std::to_string(rng() % 10000000000ULL) + ".yaml";
    // O_EXCL makes open fail with EEXIST when the name is taken, so an existing file is never
    // overwritten and the loop draws another number. Mode 0600 limits access to the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return rt::Errorf("create temp file in {}: {}", dir, std::strerror(errno));
    }
    rt::Error err = WriteAll(fd, Emit(value), path);
    // The descriptor is closed even after a failed write, but a close error is reported only when
    // there is no earlier one to hide.
    if (::close(fd) != 0 && !err) err = rt::Errorf("close {}: {}", path, std::strerror(errno));
    if (err) return err;
    return path;
  }
  return rt::Errorf("create temp file in {}: too many collisions", dir);
}

rt::Error WriteYAML(const std::string& path, const Node& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return rt::Errorf("open {}: {}", path, std::strerror(errno));
  rt::Error err = WriteAll(fd, Emit(value), path);
  if (::close(fd) != 0 && !err) err = rt::Errorf("close {}: {}", path, std::strerror(errno));
  return err;
}

rt::Result<std::string> MergeYAMLFiles(const std::string& base, const std::string& override) {
  auto merged = ReadYAMLToMap(base);
  if (!merged) return rt::Wrap("read base config", merged.error());
  auto over = ReadYAMLToMap(override);
  if (!over) return rt::Wrap("read override config", over.error());
  MergeMaps(*merged, *over);
  auto path = WriteTempFileYAML(*merged);
  if (!path) return rt::Wrap("write merged config to temp file", path.error());
  return path;
}

}  // namespace tw::yaml
