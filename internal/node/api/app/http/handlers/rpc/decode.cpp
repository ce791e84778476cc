/*
 * Decodes JSON-RPC text in two steps: the whole text is validated once, then members and elements
 * are cut out of it as raw text. DecodeRequest and DecodeBody do the validation; the elements of a
 * batch go one by one through DecodeElement, which relies on it. The elements are views, so the
 * body must outlive them. The type of an error decides the answer: an InvalidRequestError keeps
 * its id and code, another error becomes a parse error.
 */
#include "internal/node/api/app/http/handlers/rpc/decode.hpp"

#include <fmt/format.h>

#include "internal/platform/jsonraw/jsonraw.hpp"

namespace tw::rpc {
namespace {

rt::Error TextField(std::string_view name, std::string_view value, std::string& out) {
  if (value == "null") return {};
  // front() needs a value that is not empty, which validated JSON guarantees.
  if (value.front() != '"') return rt::Errorf("cannot decode {} into the text field \"{}\"", jsonraw::KindOf(value), name);
  out = jsonraw::StringValue(value);
  return {};
}

// The id as sent: a number or a string keeps its JSON text (never read as a number, so that it
// comes back byte for byte and costs nothing to parse); null is kept as null.
rt::Error IDField(std::string_view value, std::optional<RawMessage>& out) {
  std::string_view kind = jsonraw::KindOf(value);
  if (kind != "number" && kind != "string" && kind != "null") {
    return rt::Errorf("cannot decode {} into the field \"id\" (a number, a string or null)", kind);
  }
  out.emplace(value);
  return {};
}

rt::Error ParamsField(std::string_view value, Request& req) {
  // Reset first, so that a later "params" replaces an earlier one: {} followed by [1] leaves one
  // parameter and NamedParams false.
  req.Params.clear();
  req.NamedParams = false;
  if (value == "null") return {};
  if (value.front() == '{') {
    // The members are not kept; the flag is enough for the caller to refuse the request.
    req.NamedParams = true;
    return {};
  }
  if (!jsonraw::ForEachElement(value, [&](std::string_view v) { req.Params.emplace_back(v); })) {
    return rt::Errorf("cannot decode {} into the field \"params\" (an array or an object)", jsonraw::KindOf(value));
  }
  return {};
}

// A request from validated text. A member of the wrong kind fails the request, but the id is
// still read, so that the answer can carry it.
rt::Result<Request> DecodeValidated(std::string_view text) {
  text = jsonraw::Trim(text);
  Request req;
  if (text == "null") return req;
  rt::Error err;
  rt::Error idErr;
  bool object = jsonraw::ForEachMember(text, [&](std::string_view key, std::string_view value) {
    // Handled before the check of err, so an id after a bad member is still read:
    // {"jsonrpc":2,"id":5} fails under id 5.
    if (key == "id") {
      // A repeated id replaces both the earlier value and the earlier error.
      req.ID.reset();
      idErr = IDField(value, req.ID);
      return;
    }
    // The first error among the other members is the one reported.
    if (err) return;
    if (key == "jsonrpc") {
      err = TextField("jsonrpc", value, req.JSONRPC);
    } else if (key == "method") {
      err = TextField("method", value, req.Method);
    } else if (key == "params") {
      err = ParamsField(value, req);
    }
  });
  if (!object) {
    return rt::MakeError<InvalidRequestError>(fmt::format("cannot decode {} into a request object", jsonraw::KindOf(text)),
                                              std::nullopt);
  }
  // Comes first: with an unreadable id there is none to answer under, whatever else is wrong.
  if (idErr) return rt::MakeError<InvalidRequestError>(idErr.Message(), std::nullopt);
  if (err) return rt::MakeError<InvalidRequestError>(err.Message(), std::move(req.ID));
  return req;
}

}  // namespace

rt::Result<Request> DecodeRequest(std::string_view text) {
  // This error is passed on as it is, not as an InvalidRequestError, and so ends up as -32700.
  TW_RETURN_IF_ERROR(jsonraw::Validate(text, kMaxJSONDepth));
  return DecodeValidated(text);
}

DecodedBody DecodeBody(std::string_view body) {
  DecodedBody out;
  if (rt::Error err = jsonraw::Validate(body, kMaxJSONDepth)) {
    out.singleError = err.Message();
    out.batchError = out.singleError;
    return out;
  }
  std::string_view top = jsonraw::Trim(body);
  if (top.front() != '[') {
    // Set for a bare number or string too; their failure goes into singleInvalid.
    out.kind = DecodedBody::Kind::kSingle;
    auto req = DecodeValidated(top);
    if (req) {
      out.single = std::move(*req);
    } else {
      out.singleInvalid = req.error();
    }
    return out;
  }
  out.kind = DecodedBody::Kind::kBatch;
  // Elements are not decoded here, so a bad one does not fail its neighbours.
  jsonraw::ForEachElement(top, [&](std::string_view v) { out.elements.push_back(v); });
  return out;
}

rt::Result<Request> DecodeElement(std::string_view element) { return DecodeValidated(element); }

Response UndecodedResponse(const rt::Error& err) {
  if (const auto* invalid = rt::As<InvalidRequestError>(err)) {
    return ErrorResponse(invalid->ID(), kInvalidRequest, "Invalid Request: " + invalid->Message());
  }
  return ErrorResponse(std::nullopt, kParseError, "Parse error: " + err.Message());
}

Response NamedParamsResponse(const Request& req) {
  return ErrorResponse(req.ID, kInvalidParams, "invalid params: expected a list of parameters, not an object");
}

}  // namespace tw::rpc
