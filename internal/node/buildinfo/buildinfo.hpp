#pragma once

// What the program was built from, stamped in when it is built.

#include <string_view>

namespace tw::buildinfo {

extern const std::string_view Version;
extern const std::string_view Commit;
extern const std::string_view Date;
extern const std::string_view ProtocolVersion;
extern const std::string_view ZelkorVersion;
// False in release builds.
extern const bool DevelopmentMode;

}  // namespace tw::buildinfo
