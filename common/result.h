// A value or an error: how modules report failure to each other. `Result<T>` carries an error text;
// `BasicResult<T, E>` carries a typed error (a platform error, a registry code) for modules that need one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace varnex {

template <typename T, typename E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  BasicResult(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  BasicResult() = default;
  BasicResult(E e) : error_(std::move(e)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

struct Error {
  std::string message;
  // What the failure was, for callers that decide on it, where its maker has such a code (the engine's HTTP
  // status for the Docker client, an errno value, a kind of the module's own); 0 for none. The text is what
  // people and logs see; decisions are taken on the code, never on words found in the text.
  int code = 0;
};

inline Error err(std::string message, int code = 0) { return Error{std::move(message), code}; }

// A value or an error text.
template <typename T>
class [[nodiscard]] Result : public BasicResult<T, Error> {
 public:
  using BasicResult<T, Error>::BasicResult;
  const std::string& error() const { return BasicResult<T, Error>::error().message; }
  // The whole error, its code with it, for handing on unchanged.
  const Error& failure() const { return BasicResult<T, Error>::error(); }
  int error_code() const { return failure().code; }
};

template <>
class [[nodiscard]] Result<void> : public BasicResult<void, Error> {
 public:
  using BasicResult<void, Error>::BasicResult;
  const std::string& error() const { return BasicResult<void, Error>::error().message; }
  const Error& failure() const { return BasicResult<void, Error>::error(); }
  int error_code() const { return failure().code; }
};

using Status = Result<void>;

}  // namespace varnex
