// What a request carries besides its operation's own fields, and what its
// caller may see of the reply: shared by the client, the senders and the
// decoders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rerizad::storage {

// Case-insensitive header list of a reply, in arrival order.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
  // First value of the named header, compared without case; nullptr if absent.
  const std::string* Find(const std::string& name) const;
  std::string Get(const std::string& name) const;  // "" when absent
};

// Status and headers of the raw reply, for callers that need them.
struct ReplyMeta {
  int status = 0;
  std::string reason;  // the standard reason phrase of the status
  Headers headers;
};

// Told of an object body's bytes as they move: a positive count as they go
// out or come in, a negative one when the bytes of an attempt are to be sent
// again. Runs on the loop thread.
using BodyMeter = std::function<void(int64_t bytes)>;

// One query parameter; a parameter is sent as name=value, also when the
// value is empty ("globalConfig=").
using QueryParam = std::pair<std::string, std::string>;

// Extra request headers and query parameters, a place for the raw reply's
// status and headers, the meter of the body's bytes (GetObject, PutObject
// and UploadPart only), and the retries of this call when not the client's
// own limit (0: a request that must not be sent twice without the caller
// knowing).
struct CallOptions {
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::vector<QueryParam> extra_query;
  ReplyMeta* reply = nullptr;
  BodyMeter body_meter;
  int max_retries = -1;  // < 0: the client's own limit
};

}  // namespace rerizad::storage
