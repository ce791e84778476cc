#pragma once

// What an outsider sent, as the node repeats it in an error message, an answer or a log line:
// whole up to max bytes; a longer text is cut there (at a character boundary) and marked with
// its length, "...[N bytes]", so that one request never costs more than that per echo.

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::utils {

std::string Cut(std::string_view text, size_t max);
// The same for a text of which only the beginning is at hand: whole is the length of all of it.
std::string Cut(std::string_view text, size_t max, size_t whole);

}  // namespace tw::utils
