/*
 * Turns a request body into a JSON value and an answer value back into text. A failure comes back
 * as an HTTPError that already holds its status. The Content-Type is checked before the body is
 * parsed, and rules run on the parsed value, so parsing comes first.
 */
#include "internal/platform/http/json.hpp"

namespace tw::http {

rt::Result<boost::json::value> ParseJSON(const Request& req) {
  std::string_view type = req.headers.Get("Content-Type");
  if (!type.empty()) {
    // Without a ";" find gives npos and substr keeps the whole value.
    std::string_view mime = type.substr(0, type.find(';'));
    while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
    if (!EqualFold(mime, "application/json")) return NewHTTPError(415);
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(req.body, ec);
  if (ec) return NewHTTPError(400, "invalid JSON body: " + ec.message());
  return v;
}

rt::Result<boost::json::value> ParseJSONOrEmpty(const Request& req) {
  // Such a body skips the Content-Type check too: an empty text/plain request gives {} and not
  // 415.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return boost::json::value(boost::json::object());
  return ParseJSON(req);
}

rt::Error Validate(const Request& req, const boost::json::value& body, std::span<const FieldRule> rules) {
  if (!req.validator) return NewHTTPError(500, ErrValidatorNotRegistered.Message());
  if (rt::Error err = req.validator->Validate(body, rules)) {
    // A validator that chose its own status keeps it; other errors become 400.
    if (rt::As<HTTPError>(err)) return err;
    return NewHTTPError(400, err.Message());
  }
  return {};
}

void WriteJSON(Response& res, int status, const boost::json::value& value) {
  res.JSONText(status, boost::json::serialize(value));
}

}  // namespace tw::http
