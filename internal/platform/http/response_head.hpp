#pragma once

// The head of an HTTP/1.1 answer with a body, written straight into one text: the status line,
// the handler's fields in their order (values without the white space around them),
// Content-Length and, when the connection is not kept, "Connection: close". The bytes are those
// Beast's serializer writes for the same message; the server uses it for the answers it writes
// at once, as Beast's serializer costs more than the rest of the write. Answers it does not take
// (none: use Beast): a status below 200, 204 or 304, or past 999; a field that the framing sets
// (Content-Length, Transfer-Encoding, Connection); a name or value of 64 KiB or more (Beast
// refuses those).

#include <optional>
#include <string>

#include "internal/platform/http/http.hpp"

namespace tw::http {

std::optional<std::string> ResponseHead(const Response& res, bool keepAlive);

}  // namespace tw::http
