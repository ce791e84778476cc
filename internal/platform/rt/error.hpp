#pragma once

// Errors are values. An empty Error means success. A failure is a small immutable tree:
// sentinels (identity, compared by Is), plain messages, wrapped causes ("phrase: cause"),
// joins (texts joined by "\n") and typed errors that callers inspect with As<T>.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tw::rt {

class Error;

// Base of typed errors. A typed error may expose the errors it wraps so Is and As see through it.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
  virtual std::vector<Error> Unwrap() const;
};

namespace detail {
struct ErrorNode;
}

class Error {
 public:
  Error() = default;

  // True when this is a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  std::string Message() const;

  // The errors this one wraps directly (the cause of a wrap, the members of a join, what a
  // typed error unwraps to).
  std::vector<Error> Unwrap() const;

  // The typed error held at this node, or null.
  const ErrorValue* Value() const;

  // Identity of the node: two errors are the same failure when they share it.
  const detail::ErrorNode* Node() const { return node_.get(); }

 private:
  friend class Sentinel;
  friend Error New(std::string message);
  friend Error Wrap(std::string_view phrase, Error cause);
  friend Error Join(std::vector<Error> errors);
  template <class T, class... Args>
  friend Error MakeError(Args&&... args);
  friend Error WithValue(std::shared_ptr<const ErrorValue> value);

  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}

  std::shared_ptr<const detail::ErrorNode> node_;
};

// A package-level marker error with a fixed text, declared once:
//   inline const rt::Sentinel ErrNotFound{"not found"};
class Sentinel {
 public:
  explicit Sentinel(std::string_view text);
  operator Error() const { return error_; }  // NOLINT: sentinels are used as errors
  std::string Message() const { return error_.Message(); }
  const Error& AsError() const { return error_; }

 private:
  Error error_;
};

// A failure with the given text.
Error New(std::string message);

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// "phrase: cause". Wrapping success is success.
Error Wrap(std::string_view phrase, Error cause);

template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// Several errors as one; successes are skipped, so joining nothing but successes is success.
// The text is the members' texts joined by "\n".
Error Join(std::vector<Error> errors);
template <class... E>
Error Join(Error first, Error second, E... rest) {
  return Join(std::vector<Error>{std::move(first), std::move(second), std::move(rest)...});
}

Error WithValue(std::shared_ptr<const ErrorValue> value);

// A typed error: rt::MakeError<RPCError>(args...); retrieved with rt::As<RPCError>(err).
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return WithValue(std::make_shared<const T>(std::forward<Args>(args)...));
}

// True when err is target or wraps it anywhere in its tree.
bool Is(const Error& err, const Error& target);

// The first typed error of type T in err's tree (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const auto* v = dynamic_cast<const T*>(err.Value())) return v;
  for (const auto& child : err.Unwrap()) {
    if (const T* found = As<T>(child)) return found;
  }
  return nullptr;
}

// Result<T> is std::expected<T, Error> that can also be built straight from an Error, so a
// function returning Result<T> may `return rt::Wrap("load config", err);`.
template <class T>
class Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Error err) : Base(std::unexpect, std::move(err)) {}  // NOLINT: implicit by design
  Result(const Sentinel& err) : Base(std::unexpect, err.AsError()) {}  // NOLINT
  Result(const Base& base) : Base(base) {}                              // NOLINT
  Result(Base&& base) : Base(std::move(base)) {}                        // NOLINT

  // The error, or success when a value is held.
  Error Err() const { return this->has_value() ? Error{} : this->error(); }
};

}  // namespace tw::rt

// Returns early from a function returning Error or Result<T> when expr (an Error) fails.
#define TW_RETURN_IF_ERROR(expr)                       \
  do {                                                 \
    if (::tw::rt::Error tw_err_ = (expr)) return tw_err_; \
  } while (false)

template <>
struct fmt::formatter<tw::rt::Error> : fmt::formatter<std::string_view> {
  auto format(const tw::rt::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
