#pragma once

// The doctor's checks, in three groups: the settlement chain over RPC and WebSocket, the
// consensus contract address with, on a validator, the validator wallet's operator, and the
// Zelkor installation with its LLM key variables and web renderer. Each prints its findings on
// the command's output stream ("✓" passed, "✗" failed, a hint begins "Fix:") and answers pass
// (true) or fail; none returns an error.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/node/config/config.hpp"
#include "internal/platform/cli/command.hpp"
#include "internal/platform/rt/clock.hpp"

namespace tw::command::doctor::checks {

// A page of our own whose rendered text is exactly kTestPageText.
inline constexpr std::string_view kTestPage = "https://test.tarnwell.net/static/zelkor/hello.html";
inline constexpr std::string_view kTestPageText = "Hello world!";

struct DoctorSettings {
  rt::Duration chainProbeTimeout = std::chrono::seconds{5};   // connect and block number, per probe
  rt::Duration walletTimeout = std::chrono::seconds{10};      // connect and the operator call
  rt::Duration rendererTimeout = std::chrono::seconds{10};    // the whole render request
  size_t rendererBodyLimit = 10240;                           // bytes of the answer kept and shown
  std::string defaultRenderer = "http://localhost:4444";
  std::string testPage = std::string(kTestPage);
};

bool CheckTarnwellChain(cli::Command& cmd, const config::Config& cfg, const DoctorSettings& settings = {});
bool CheckConsensus(cli::Command& cmd, const config::Config& cfg, std::string_view network,
                    const DoctorSettings& settings = {});
bool CheckZelkor(cli::Command& cmd, const config::Config& cfg, const DoctorSettings& settings = {});

// The text between double quotes with \", \\, \n, \r and \t escaped, other control bytes and
// bytes that are not UTF-8 as \xNN; printable UTF-8 is kept.
std::string Quote(std::string_view text);

}  // namespace tw::command::doctor::checks
