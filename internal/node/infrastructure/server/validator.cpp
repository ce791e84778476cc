/*
 * Applies a list of field rules to one bound JSON body and turns the first rule that does not hold
 * into an error. Validate takes the rules in their given order, splits each tag into a name and a
 * parameter, and hands the field's value to a small helper: IsZero for presence, Measure for
 * bounds, Text for comparisons. Nothing is kept between calls.
 */
#include "internal/node/infrastructure/server/validator.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace tw::server {
namespace {

// The zero value of a field: what "required" refuses, as a struct validator does.
bool IsZero(const boost::json::value* v) {
  // A missing field and an explicit null count the same, so "required" refuses both.
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->as_string().empty();
  if (v->is_bool()) return !v->as_bool();
  if (v->is_int64()) return v->as_int64() == 0;
  if (v->is_uint64()) return v->as_uint64() == 0;
  if (v->is_double()) return v->as_double() == 0;
  if (v->is_array()) return v->as_array().empty();
  // Every other JSON kind has returned by now, so as_object cannot meet a wrong kind here.
  return v->as_object().empty();
}

// The size a min/max rule measures: a number's value, a text's or a list's length.
std::optional<double> Measure(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double()) return v.as_double();
  // Strings are measured in bytes, not characters: "grüße" in UTF-8 measures 7.
  if (v.is_string()) return static_cast<double>(v.as_string().size());
  if (v.is_array()) return static_cast<double>(v.as_array().size());
  // Booleans and objects have no size, and Validate then fails both min and max for them.
  return std::nullopt;
}

std::string Text(const boost::json::value& v) {
  // Taken without quotes, which serialize would add, so that "eq=abc" matches the string abc.
  // Other kinds compare by their JSON form, so "eq=5" matches the number 5.
  if (v.is_string()) return std::string(v.as_string());
  return boost::json::serialize(v);
}

}  // namespace

rt::Error CustomValidator::Validate(const boost::json::value& body, std::span<const http::FieldRule> rules) const {
  const boost::json::object* obj = body.if_object();
  for (const auto& rule : rules) {
    // A body that is not an object has no fields: its "required" rules fail and the rest are
    // skipped.
    const boost::json::value* v = obj ? obj->if_contains(rule.field) : nullptr;
    std::string_view tag = rule.tag;
    std::string_view name = tag.substr(0, tag.find('='));
    // Only the first '=' splits the tag: "min=3" gives "min" and "3", while "eq=a=b" keeps "a=b"
    // as its parameter.
    std::string_view param = tag.find('=') == std::string_view::npos ? std::string_view{} : tag.substr(tag.find('=') + 1);
    bool ok = true;
    if (name == "required") {
      ok = !IsZero(v);
    } else if (!v || v->is_null()) {
      continue;  // other rules apply to fields that are there
    } else if (name == "min" || name == "max") {
      double limit = 0;
      auto [p, ec] = std::from_chars(param.data(), param.data() + param.size(), limit);
      if (ec != std::errc{}) return rt::Errorf("bad validation rule {}", tag);
      auto m = Measure(*v);
      // Both bounds are inclusive: "min=3" accepts 3.
      ok = m && (name == "min" ? *m >= limit : *m <= limit);
    } else if (name == "eq") {
      ok = Text(*v) == param;
    } else if (name == "oneof") {
      ok = false;
      std::string value = Text(*v);
      // Walks the choices by cutting the front off param. With "a b c" it compares "a", leaves "b
      // c", compares "b", leaves "c", and stops there because no space follows. An empty list
      // matches nothing.
      while (!param.empty()) {
        size_t sp = param.find(' ');
        if (param.substr(0, sp) == value) ok = true;
        if (sp == std::string_view::npos) break;
        param.remove_prefix(sp + 1);
      }
    } else {
      return rt::Errorf("unknown validation tag {}", name);
    }
    if (!ok) {
      return rt::Errorf("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", rule.field, rule.field, name);
    }
  }
  return {};
}

}  // namespace tw::server
