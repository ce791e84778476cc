/*
 * Defines the build constants from TW_ macros; the header's extern declarations give these const
 * objects the linkage other units need.
 */
#include "internal/node/buildinfo/buildinfo.hpp"

namespace tw::buildinfo {

const std::string_view Version = TW_VERSION;
const std::string_view Commit = TW_COMMIT;
const std::string_view Date = TW_BUILD_DATE;
const std::string_view ProtocolVersion = TW_PROTOCOL_VERSION;
const std::string_view ZelkorVersion = TW_ZELKOR_VERSION;
const bool DevelopmentMode = TW_DEVELOPMENT_MODE != 0;

}  // namespace tw::buildinfo
