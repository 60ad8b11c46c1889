// Error values: every operation that can fail returns one; "no error" is an
// empty handle. Fixed error values are created once and compared by identity.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace rerizad {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
};

using Error = std::shared_ptr<const ErrorBase>;

// A plain error that carries only its text.
class TextError : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

inline Error NewError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

// The message of an error, or the empty text for none.
inline std::string ErrorText(const Error& err) { return err ? err->Message() : std::string(); }

// A value or an error (expected-style). A Result holding an error has a
// default-constructed value.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error err_;
};

// The system's text for an errno value (strerror, thread-safe form).
std::string SystemErrorText(int errnum);

// "<op> <path>: <system text>", the form used for failed file operations.
Error NewSystemError(const std::string& op, const std::string& path, int errnum);

}  // namespace rerizad
