// Errors of the storage client: a code, a message, the HTTP status and the
// request id of a service reply, or a lower error that caused the failure.
#pragma once

#include <string>
#include <utility>

#include "util/error.h"

namespace rerizad::storage {

class StorageError : public ErrorBase {
 public:
  StorageError(std::string code, std::string message, int status = 0, std::string request_id = "",
               Error cause = nullptr)
      : code_(std::move(code)),
        message_(std::move(message)),
        status_(status),
        request_id_(std::move(request_id)),
        cause_(std::move(cause)) {}

  // "Code: message", then "\n\tstatus code: N, request id: ID" when the
  // service answered, then "\ncaused by: ..." when a lower error caused it.
  std::string Message() const override;

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int status() const { return status_; }
  const std::string& request_id() const { return request_id_; }
  const Error& cause() const { return cause_; }

 private:
  std::string code_;
  std::string message_;
  int status_;
  std::string request_id_;
  Error cause_;
};

// The code of an upload whose reply's ETag is not the MD5 of the bytes sent
// under Content-MD5: the service stored other bytes.
constexpr char kEtagMismatchCode[] = "ETagMismatch";

// The storage error behind an error value, or null.
const StorageError* AsStorageError(const Error& err);

// The code of a storage error, or the empty text.
std::string ErrorCode(const Error& err);

// "RequestError: send request failed": an exchange that did not complete,
// with the transport's failure as its cause.
Error RequestError(Error cause);
// "SerializationError: <message>": a reply that could not be read.
Error SerializationError(const std::string& message, int status, const std::string& request_id,
                         Error cause);

}  // namespace rerizad::storage
