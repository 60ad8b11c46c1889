// HTTP exchanges over one libcurl easy handle. The handle lives as long as
// the transport, so every request of a run reuses the same kept-alive
// connection. Redirects are never followed; TLS peers are always verified.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "storage/body.h"
#include "storage/client.h"
#include "storage/signer.h"
#include "util/error.h"

namespace rerizad::storage {

// The certificates that TLS peers are checked against. At most one of the
// two is set; with neither, libcurl's built-in default store is used.
struct CaLocation {
  std::string file;  // a bundle of PEM certificates (CURLOPT_CAINFO)
  std::string dir;   // a folder of hashed certificates (CURLOPT_CAPATH)
};

// The CA location the environment names: AWS_CA_BUNDLE (a file), else
// SSL_CERT_FILE (a file), else SSL_CERT_DIR (a folder); a variable with an
// empty value counts as unset. Only where to look changes: peers are
// verified whatever the environment says.
CaLocation ChooseCaLocation(const std::function<const char*(const char*)>& getenv);

struct TransportOptions {
  long connect_timeout_seconds = 10;
  long low_speed_seconds = 60;  // abort when slower than 1 byte/s for this long
  CaLocation ca;                // where TLS peers' certificates are checked
  std::string user_agent = "rerizad/1.0.0";
};

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT", "DELETE", ...
  std::string url;     // complete, with the path and query already encoded
  HeaderList headers;  // sent as given; a Host entry replaces curl's own
  // Upload body, read from its current position; nullptr for none. PUT
  // always sends a Content-Length (0 without a body).
  BodySource* body = nullptr;
  uint64_t body_size = 0;
};

// Status line and headers of the final reply (after any 1xx interim reply).
struct HttpReply {
  int status = 0;
  std::string reason;  // as sent on the status line; may be empty
  Headers headers;
};

// Receives the body of the final reply chunk by chunk, with its status and
// headers already complete. An error stops the transfer.
using ReplyBodyHandler = std::function<Error(const HttpReply& reply, const char* data, size_t n)>;

struct HttpOutcome {
  HttpReply reply;
  // Set when the exchange did not complete: names the method, the URL and
  // libcurl's description of the fault.
  Error failure;
  // The error of the body handler or of the upload body when one of them
  // stopped the transfer (failure is set as well).
  Error aborted_by;
  // How many times the request went out. libcurl sends a request once more
  // on a fresh connection of its own accord when a reused connection closed
  // without a reply; callers count those sends against their own retries.
  int sends = 0;
};

// Process-wide libcurl initialisation; safe to call any number of times.
void InitCurlOnce();

struct CurlEasyDeleter {
  void operator()(void* handle) const;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs one exchange; blocks until the reply is complete or failed.
  HttpOutcome Perform(const HttpRequest& request, const ReplyBodyHandler& on_body);

 private:
  TransportOptions options_;
  std::unique_ptr<void, CurlEasyDeleter> easy_;
};

// "Get", "Put", ...: the method as it is named in failure texts.
std::string MethodTitle(const std::string& method);

}  // namespace rerizad::storage
