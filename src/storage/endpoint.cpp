/*
 * Cuts an endpoint text into origin, base path and Host value: first the scheme, then the
 * authority, the path after it, and last the port within the authority.
 */
#include "storage/endpoint.h"

#include "util/text.h"

namespace rerizad::storage {

Endpoint ParseEndpoint(std::string endpoint) {
  Endpoint ep;
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  size_t scheme_end = endpoint.find("://");
  std::string scheme = AsciiLower(endpoint.substr(0, scheme_end));
  size_t auth_begin = scheme_end + 3;
  size_t path_begin = endpoint.find_first_of("/?#", auth_begin);
  std::string authority = endpoint.substr(
      auth_begin, path_begin == std::string::npos ? std::string::npos : path_begin - auth_begin);
  // The last @ ends the user information, so an @ inside a password is dropped with it.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (path_begin != std::string::npos && endpoint[path_begin] == '/') {
    size_t path_end = endpoint.find_first_of("?#", path_begin);
    ep.base_path = endpoint.substr(
        path_begin, path_end == std::string::npos ? std::string::npos : path_end - path_begin);
    while (!ep.base_path.empty() && ep.base_path.back() == '/') ep.base_path.pop_back();
  }
  ep.origin = scheme + "://" + authority;

  // Host header: the host, plus the port only when it is not the scheme's own.
  std::string host = authority;
  std::string port;
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address: in "[::1]:9000" the bracket is
  // at 4 and the colon at 5, so the port is 9000, while "[::1]" has none.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = host.substr(colon + 1);
    host.erase(colon);
  }
  bool default_port = port.empty() || (scheme == "http" && port == "80") ||
                      (scheme == "https" && port == "443");
  ep.host = default_port ? host : host + ":" + port;
  return ep;
}

}  // namespace rerizad::storage
