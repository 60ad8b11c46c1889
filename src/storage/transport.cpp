#include "storage/transport.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace rerizad::storage {

namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one "Name: value" line; false when libcurl is out of memory.
bool AppendHeader(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // the same list, now longer (or a new head)
  list.reset(grown);
  return true;
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                   text[e - 1] == '\n'))
    --e;
  return text.substr(b, e - b);
}

// State of one exchange, shared with the libcurl callbacks.
struct Exchange {
  const HttpRequest* request = nullptr;
  const ReplyBodyHandler* on_body = nullptr;
  HttpReply reply;
  uint64_t uploaded = 0;
  Error aborted_by;
  int sends = 0;
};

// Counts the request heads that went out; everything else libcurl reports
// is dropped unread (it holds the signed headers).
int OnDebug(CURL*, curl_infotype type, char*, size_t, void* userdata) {
  if (type == CURLINFO_HEADER_OUT) ++static_cast<Exchange*>(userdata)->sends;
  return 0;
}

size_t OnHeaderLine(char* data, size_t size, size_t nitems, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * nitems;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a fresh reply (after 100 Continue, for instance).
    ex->reply = HttpReply{};
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      std::string rest = line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
        status = status * 10 + (rest[i] - '0');
        ++i;
        if (status > 999) break;
      }
      ex->reply.status = status;
      ex->reply.reason = Trim(rest.substr(i));
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return n;  // the blank end line, or junk
  if (line[0] == ' ' || line[0] == '\t') {
    // An obsolete folded continuation of the previous header.
    if (!ex->reply.headers.items.empty())
      ex->reply.headers.items.back().second += " " + Trim(line);
    return n;
  }
  ex->reply.headers.items.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return n;
}

size_t OnBodyData(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * nmemb;
  if (n == 0) return 0;
  if (*ex->on_body) {
    Error err = (*ex->on_body)(ex->reply, data, n);
    if (err) {
      ex->aborted_by = std::move(err);
      return 0;  // anything but n makes libcurl stop with a write error
    }
  }
  return n;
}

size_t OnUploadRead(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  BodySource* body = ex->request->body;
  if (body == nullptr) return 0;
  uint64_t left = ex->request->body_size - ex->uploaded;
  size_t want = size * nitems;
  if (want > left) want = static_cast<size_t>(left);
  if (want == 0) return 0;
  Result<size_t> got = body->Read(buffer, want);
  if (!got.ok()) {
    ex->aborted_by = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    // The source ended before the size announced in Content-Length.
    ex->aborted_by = NewError("request body ended after " + std::to_string(ex->uploaded) +
                              " of " + std::to_string(ex->request->body_size) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  ex->uploaded += *got;
  return *got;
}

// libcurl seeks back to the start when it has to send the body again (a
// reused connection that the server had closed, an auth round trip).
int OnUploadSeek(void* userdata, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(userdata);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (ex->request->body != nullptr) {
    Error err = ex->request->body->Rewind();
    if (err) {
      ex->aborted_by = std::move(err);
      return CURL_SEEKFUNC_FAIL;
    }
  }
  ex->uploaded = 0;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CurlEasyDeleter::operator()(void* handle) const {
  if (handle != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle));
}

CaLocation ChooseCaLocation(const std::function<const char*(const char*)>& getenv) {
  const auto value = [&getenv](const char* name) {
    const char* v = getenv ? getenv(name) : nullptr;
    return v != nullptr ? std::string(v) : std::string();
  };
  CaLocation ca;
  if (ca.file = value("AWS_CA_BUNDLE"); !ca.file.empty()) return ca;
  if (ca.file = value("SSL_CERT_FILE"); !ca.file.empty()) return ca;
  ca.dir = value("SSL_CERT_DIR");
  return ca;
}

std::string MethodTitle(const std::string& method) {
  std::string out = method;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

Transport::Transport(TransportOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  easy_.reset(curl_easy_init());
}

Transport::~Transport() = default;

HttpOutcome Transport::Perform(const HttpRequest& request, const ReplyBodyHandler& on_body) {
  HttpOutcome out;
  std::string what = MethodTitle(request.method) + " \"" + request.url + "\"";
  CURL* h = static_cast<CURL*>(easy_.get());
  if (h == nullptr) {
    out.failure = NewError(what + ": cannot create an HTTP handle");
    return out;
  }

  // Back to libcurl's defaults; live connections stay in the handle's cache.
  curl_easy_reset(h);

  Exchange ex;
  ex.request = &request;
  ex.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  SlistPtr headers;
  bool ok = true;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && AppendHeader(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  ok = ok && AppendHeader(headers, "Expect:");  // no 100-continue round trip
  ok = ok && AppendHeader(headers, "Accept:");
  if (!ok) {
    out.failure = NewError(what + ": out of memory");
    return out;
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // S3 keys may hold "/../" and "//": send the path exactly as encoded.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca.file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca.file.c_str());
  if (!options_.ca.dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, options_.ca.dir.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);

  bool upload = request.body != nullptr || request.method == "PUT";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body_size : 0));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUploadRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnUploadSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);

  // The handle must not keep pointers into this frame past the call.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  out.reply = std::move(ex.reply);
  out.sends = ex.sends;
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (ex.aborted_by) text += ": " + ex.aborted_by->Message();
    out.failure = NewError(what + ": " + text);
    out.aborted_by = std::move(ex.aborted_by);
  } else if (out.reply.status == 0) {
    out.failure = NewError(what + ": no HTTP status line in the reply");
  }
  return out;
}

}  // namespace rerizad::storage
