// The debug dumps (config.json's "debug"): each request as sent, each reply and each
// failed exchange, written to stderr with every secret redacted (the
// signature, session tokens, cookies, passwords, customer keys). Bodies are
// never shown but the start of an error reply's document.
#pragma once

#include <string>

#include "storage/sender.h"
#include "util/error.h"

namespace rerizad::storage {

// "Name: value", the value replaced by "<redacted>" for a secret header and
// the Authorization value cut after "Signature=".
std::string RedactedHeaderLine(const std::string& name, const std::string& value);

// `op` names the operation ("PutObject", ...).
void DumpRequest(const std::string& op, const HttpRequest& req);
// `error_body` is the body of a failed reply, "" otherwise.
void DumpReply(const std::string& op, const HttpReply& reply, const std::string& error_body);
void DumpFailure(const std::string& op, const Error& failure);

}  // namespace rerizad::storage
