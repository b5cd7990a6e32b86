#pragma once
// Errors as values: a message, an optional cause and an optional typed detail.
//
// Wrapping keeps the cause reachable, so a caller can ask whether any error in
// the chain is of a kind (`is("executable not found")`) or carries a detail
// record (`find<BackendError>()`), however many contexts were added on top.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace agent {

// Base of typed details attached to an error (a controller failure, a process
// exit status, ...). Found again through any number of wraps with find<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {})
      : message_(std::move(message)), kind_(std::move(kind)) {}

  // An error whose full text is `message` and whose cause is `cause`.
  // The text is taken as given: callers write it with the cause's text in it,
  // as in fmt::format("invalid major version in {}: {}", quote(in), cause.message()).
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Attaches a typed detail; returns *this for chaining.
  template <typename T>
  Error&& with_detail(T detail) && {
    detail_ = std::make_shared<const T>(std::move(detail));
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause has the given kind.
  bool is(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (!e->kind_.empty() && e->kind_ == kind) return true;
    }
    return false;
  }

  // The first detail of type T along the chain, or nullptr.
  template <typename T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Builds an unexpected error from a format string: return fail("bad value {}", v);
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "<context>: <cause text>", the cause kept reachable.
inline Error wrap(std::string_view context, Error cause) {
  std::string text = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(text), std::move(cause));
}

// Formats a message that embeds the cause's text with {} placeholders, then wraps:
// wrapf(cause, "failed to write script {}: {}", name, cause.message()).
template <typename... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace agent
