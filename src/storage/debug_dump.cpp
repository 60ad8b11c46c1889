/*
 * Builds each dump as one string and hands it to WriteStderr, which sends it to descriptor 2. The
 * header lines of requests and replies both pass through RedactedHeaderLine, which cuts an
 * Authorization value, hides a secret one whole or shows the value as it is. Nothing is kept
 * between calls.
 */
#include "storage/debug_dump.h"

#include <unistd.h>

#include <cerrno>

#include "util/text.h"

namespace rerizad::storage {

namespace {

// How much of an error reply's body a debug dump shows.
constexpr size_t kDumpedErrorBody = 1024;

const char kRedacted[] = "<redacted>";
const char kDumpRule[] = "-----------------------------------------------------\n";

// Works on the lower-cased name, so a header's spelling does not matter. Four names must match
// whole; the other tests find their word anywhere in the name. Authorization matches none of them,
// so RedactedHeaderLine has to handle it first.
bool IsSecretHeader(const std::string& name) {
  std::string n = AsciiLower(name);
  return n == "x-amz-security-token" || n == "cookie" || n == "set-cookie" ||
         n == "proxy-authorization" || n.find("secret") != std::string::npos ||
         n.find("token") != std::string::npos || n.find("password") != std::string::npos ||
         n.find("customer-key") != std::string::npos;
}

// The Authorization value with the signature replaced; the credential
// scope and the signed header names stay for debugging.
std::string RedactAuthorization(const std::string& value) {
  size_t sig = value.find("Signature=");
  // With no signature to cut at, as in Basic credentials, the whole value is hidden.
  if (sig == std::string::npos) return kRedacted;
  // 10 is the length of "Signature=": the label stays, everything after it goes.
  return value.substr(0, sig + 10) + kRedacted;
}

void WriteStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // One write may take only part of the text, so `done` counts what is out; an interrupted call
    // is repeated, another failure drops the rest.
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string RedactedHeaderLine(const std::string& name, const std::string& value) {
  if (AsciiLower(name) == "authorization") return name + ": " + RedactAuthorization(value);
  if (IsSecretHeader(name)) return name + ": " + kRedacted;
  return name + ": " + value;
}

void DumpRequest(const std::string& op, const HttpRequest& req) {
  std::string out = "DEBUG: Request s3/" + op +
                    ":\n---[ REQUEST ]---------------------------------------\n";
  out += req.method + " " + req.url + " HTTP/1.1\n";
  for (const auto& [name, value] : req.headers) out += RedactedHeaderLine(name, value) + "\n";
  out += "User-Agent: " + std::string(kUserAgent) + "\n";
  // A PUT without a body shows a length of 0.
  if (req.body != nullptr || req.method == "PUT")
    out += "Content-Length: " + std::to_string(req.body ? req.body_size : 0) + "\n";
  out += kDumpRule;
  WriteStderr(out);
}

void DumpReply(const std::string& op, const HttpReply& reply, const std::string& error_body) {
  std::string out = "DEBUG: Response s3/" + op +
                    ":\n---[ RESPONSE ]--------------------------------------\n";
  out += "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\n";
  for (const auto& [name, value] : reply.headers.items)
    out += RedactedHeaderLine(name, value) + "\n";
  // Text without a '<' cannot be an XML error document and is left out.
  if (reply.status >= 300 && !error_body.empty() && error_body.find('<') != std::string::npos) {
    out += "\n" + error_body.substr(0, kDumpedErrorBody);
    if (error_body.size() > kDumpedErrorBody) out += "...";
    out += "\n";
  }
  out += kDumpRule;
  WriteStderr(out);
}

void DumpFailure(const std::string& op, const Error& failure) {
  WriteStderr("DEBUG: Send request s3/" + op + " failed: " + ErrorText(failure) + "\n");
}

}  // namespace rerizad::storage
