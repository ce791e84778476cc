#pragma once

// A full node's configuration file in a test folder, with extra YAML after the base sections,
// loaded by a fresh configuration manager.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/node/config/manager.hpp"

namespace tw::builders {

inline std::shared_ptr<config::Manager> LoadTestConfig(const std::filesystem::path& dir, const std::string& extra,
                                                       logging::LoggerPtr logger) {
  auto path = dir / "config.yaml";
  std::ofstream(path) << "datadir: \"" << (dir / "data").string() << "\"\n"
                      << "node:\n  mode: \"full\"\n  keystoredir: \"keystore\"\n  tarnwelldb: \"db\"\n"
                      << "rollup:\n  tarnwellchainrpcurl: \"http://127.0.0.1:1\"\n"
                      << "consensus:\n  consensusaddress: \"0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80\"\n"
                      << extra;
  auto manager = std::make_shared<config::Manager>(std::move(logger));
  auto loaded = manager->LoadConfig(rt::Context::Background(), {path.string()});
  EXPECT_TRUE(loaded) << loaded.error().Message();
  return manager;
}

}  // namespace tw::builders
