#include <cctype>

#include "internal/platform/httpclient/httpclient.hpp"

namespace tw::httpclient {

std::string RedactURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "<invalid url>";
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "<invalid url>";
  std::string hostPort(rest);
  bool hasPort = false;
  if (hostPort.front() == '[') {
    hasPort = hostPort.find("]:") != std::string::npos;
  } else {
    hasPort = hostPort.find(':') != std::string::npos;
  }
  if (!hasPort) {
    if (scheme == "https" || scheme == "wss") {
      hostPort += ":443";
    } else if (scheme == "http" || scheme == "ws") {
      hostPort += ":80";
    }
  }
  return scheme + "://" + hostPort;
}

}  // namespace tw::httpclient
