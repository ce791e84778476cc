#pragma once

// The small JSON toolkit of the log line: appending escaped strings and values to a buffer,
// and reading back the flat objects the logger writes (for the console writer).

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/logging/value.hpp"

namespace tw::logging::json {

// Appends s as a JSON string: quotes, backslashes and control characters are escaped, HTML
// characters are not, and bytes that are not valid UTF-8 become U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Appends a value in its JSON form: strings and byte arrays ("0x" hex) as strings, numbers
// and booleans as they are, raw JSON verbatim, an empty value as null. An error is written
// as its message (null for success).
void AppendValue(std::string& out, const Value& v);

// One member of a flat JSON object: the key, and the value decoded when it is a string, else
// its JSON text as written.
struct Member {
  std::string key;
  std::string value;
  bool isString = false;
};

// Reads one JSON object (nested values are kept as their text); false when the text is not one.
bool ParseObject(std::string_view text, std::vector<Member>& out);

}  // namespace tw::logging::json
