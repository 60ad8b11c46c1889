#include "storage/storage_error.h"

namespace rerizad::storage {

std::string StorageError::Message() const {
  std::string text = code_ + ": " + message_;
  // Status 0 drops the request id too, even if set.
  if (status_ != 0)
    text += "\n\tstatus code: " + std::to_string(status_) + ", request id: " + request_id_;
  if (cause_) text += "\ncaused by: " + cause_->Message();
  return text;
}

const StorageError* AsStorageError(const Error& err) {
  // Null for an empty error or another type; causes are not searched.
  return dynamic_cast<const StorageError*>(err.get());
}

std::string ErrorCode(const Error& err) {
  const StorageError* se = AsStorageError(err);
  return se ? se->code() : std::string();
}

Error RequestError(Error cause) {
  return std::make_shared<StorageError>("RequestError", "send request failed", 0, "",
                                        std::move(cause));
}

Error SerializationError(const std::string& message, int status, const std::string& request_id,
                         Error cause) {
  return std::make_shared<StorageError>("SerializationError", message, status, request_id,
                                        std::move(cause));
}

}  // namespace rerizad::storage
