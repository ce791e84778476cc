#include "internal/node/api/app/http/handlers/rpc/decode.hpp"

#include <fmt/format.h>

#include "internal/platform/jsonraw/jsonraw.hpp"

namespace tw::rpc {
namespace {

rt::Error TextField(std::string_view name, std::string_view value, std::string& out) {
  if (value == "null") return {};
  if (value.front() != '"') return rt::Errorf("cannot decode {} into the text field \"{}\"", jsonraw::KindOf(value), name);
  out = jsonraw::StringValue(value);
  return {};
}

rt::Error IDField(std::string_view value, int64_t& out) {
  out = 0;
  if (value == "null") return {};
  if (jsonraw::KindOf(value) != "number") {
    return rt::Errorf("cannot decode {} into the integer field \"id\"", jsonraw::KindOf(value));
  }
  if (value.find_first_of(".eE") != std::string_view::npos) {
    return rt::Errorf("cannot decode number {} into the integer field \"id\"", value);
  }
  auto id = jsonraw::Int64Value(value);
  if (!id) return rt::Errorf("number {} overflows the integer field \"id\"", value);
  out = *id;
  return {};
}

rt::Error ParamsField(std::string_view value, std::vector<RawMessage>& out) {
  out.clear();
  if (value == "null") return {};
  if (!jsonraw::ForEachElement(value, [&](std::string_view v) { out.emplace_back(v); })) {
    return rt::Errorf("cannot decode {} into the array field \"params\"", jsonraw::KindOf(value));
  }
  return {};
}

// A request from validated text.
rt::Result<Request> DecodeValidated(std::string_view text) {
  text = jsonraw::Trim(text);
  Request req;
  if (text == "null") return req;
  rt::Error err;
  bool object = jsonraw::ForEachMember(text, [&](std::string_view key, std::string_view value) {
    if (err) return;
    if (key == "jsonrpc") {
      err = TextField("jsonrpc", value, req.JSONRPC);
    } else if (key == "method") {
      err = TextField("method", value, req.Method);
    } else if (key == "params") {
      err = ParamsField(value, req.Params);
    } else if (key == "id") {
      err = IDField(value, req.ID);
    }
  });
  if (!object) return rt::Errorf("cannot decode {} into a request object", jsonraw::KindOf(text));
  if (err) return err;
  return req;
}

}  // namespace

rt::Result<Request> DecodeRequest(std::string_view text) {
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
    auto req = DecodeValidated(top);
    if (req) {
      out.kind = DecodedBody::Kind::kSingle;
      out.single = std::move(*req);
      return out;
    }
    out.singleError = req.error().Message();
    out.batchError = fmt::format("cannot decode {} into a batch array", jsonraw::KindOf(top));
    return out;
  }
  out.kind = DecodedBody::Kind::kBatch;
  jsonraw::ForEachElement(top, [&](std::string_view v) { out.elements.push_back(v); });
  return out;
}

rt::Result<Request> DecodeElement(std::string_view element) { return DecodeValidated(element); }

}  // namespace tw::rpc
