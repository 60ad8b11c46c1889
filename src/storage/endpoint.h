// The endpoint a client's requests are addressed to, taken apart once.
#pragma once

#include <string>

namespace rerizad::storage {

// The parts of the endpoint: "scheme://authority" for URLs, the base path
// prepended to every request path, and the Host header value.
struct Endpoint {
  std::string origin;
  std::string base_path;
  std::string host;
};

// "host", "scheme://[user@]host[:port][/base/path][?...][#...]": a missing
// scheme is https, the scheme is lower-cased, user information, query and
// fragment are dropped, the base path loses its trailing slashes, and the
// Host value keeps the port only when it is not the scheme's own.
Endpoint ParseEndpoint(std::string endpoint);

}  // namespace rerizad::storage
