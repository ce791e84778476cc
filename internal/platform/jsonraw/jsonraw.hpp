#pragma once

// JSON values as the text they were written in. Validate checks a text with Boost.JSON's
// parser without building a document; the walkers then cut members and elements out of text
// that passed, so values the caller only passes on (big integers, nested objects) are never
// decoded and encoded again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/rt/error.hpp"

namespace tw::jsonraw {

inline constexpr int kDefaultMaxDepth = 64;

// Exactly one JSON value, white space around it allowed; deeper nesting than maxDepth fails.
rt::Error Validate(std::string_view text, int maxDepth = kDefaultMaxDepth);

// The rest assume text that Validate accepted.

// The text without surrounding JSON white space.
std::string_view Trim(std::string_view text);
// "object", "array", "string", "number", "boolean" or "null".
std::string_view KindOf(std::string_view value);
// The members of an object, keys decoded (the view lasts for the call), values as written;
// false when it is no object.
bool ForEachMember(std::string_view object, const std::function<void(std::string_view key, std::string_view value)>& fn);
// The elements of an array as written; false when it is no array.
bool ForEachElement(std::string_view array, const std::function<void(std::string_view value)>& fn);
// The value of a member (the last when repeated); empty when absent or no object.
std::string_view Member(std::string_view object, std::string_view key);
// The text of a string literal.
std::string StringValue(std::string_view literal);
// The value of an integer literal (no fraction or exponent) within 64 bits; none otherwise.
std::optional<int64_t> Int64Value(std::string_view literal);
std::optional<uint64_t> Uint64Value(std::string_view literal);

}  // namespace tw::jsonraw
