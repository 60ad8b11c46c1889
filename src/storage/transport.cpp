#include "storage/transport.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "util/text.h"

namespace rerizad::storage {

namespace {

constexpr long kReceiveBuffer = 256L * 1024;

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
      ex->reply.reason = Trim(rest.substr(i), kHttpBlanks);
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return n;  // the blank end line, or junk
  if (line[0] == ' ' || line[0] == '\t') {
    // An obsolete folded continuation of the previous header.
    if (!ex->reply.headers.items.empty())
      ex->reply.headers.items.back().second += " " + Trim(line, kHttpBlanks);
    return n;
  }
  ex->reply.headers.items.emplace_back(Trim(line.substr(0, colon), kHttpBlanks),
                                       Trim(line.substr(colon + 1), kHttpBlanks));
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
    ex->aborted_by = NewError("request body ended after " + std::to_string(ex->uploaded) + " of " +
                              std::to_string(ex->request->body_size) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  ex->uploaded += *got;
  if (ex->request->meter) ex->request->meter(static_cast<int64_t>(*got));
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
  if (ex->request->meter && ex->uploaded > 0)
    ex->request->meter(-static_cast<int64_t>(ex->uploaded));
  ex->uploaded = 0;
  return CURL_SEEKFUNC_OK;
}

// The method of `request` on the handle, with its upload body read
// through `ex`: a HEAD asks for no body, a PUT, a POST or any request with a
// body uploads one (of 0 bytes when it has none).
void SetMethod(CURL* h, const HttpRequest& request, Exchange* ex) {
  bool upload = request.body != nullptr || request.method == "PUT" || (request.method == "POST");
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body_size : 0));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUploadRead);
    curl_easy_setopt(h, CURLOPT_READDATA, ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnUploadSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, ex);
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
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

// One exchange on the multi handle: the request as sent, the handlers and
// the libcurl state that must live until it ends.
struct Transport::Running {
  HttpRequest request;
  ReplyBodyHandler on_body;
  DoneHandler on_done;
  std::unique_ptr<void, CurlEasyDeleter> easy;
  SlistPtr headers;
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

struct Transport::Timer {
  std::chrono::steady_clock::time_point due;
  uint64_t order = 0;
  std::function<void()> fn;
};

void CurlMultiDeleter::operator()(void* handle) const {
  if (handle != nullptr) curl_multi_cleanup(static_cast<CURLM*>(handle));
}

Transport::Transport(TransportOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  multi_.reset(curl_multi_init());
}

Transport::~Transport() {
  // Exchanges still running are dropped unfinished; their handlers never run.
  CURLM* m = static_cast<CURLM*>(multi_.get());
  for (auto& [easy, run] : running_) {
    if (m != nullptr) curl_multi_remove_handle(m, easy);
  }
  running_.clear();
  spare_.clear();
}

// Sets the easy handle up for `run`; false with `failure` set when it cannot be.
bool Transport::Prepare(Running& run, std::string* failure) {
  const HttpRequest& request = run.request;
  CURL* h = static_cast<CURL*>(run.easy.get());
  std::string what = MethodTitle(request.method) + " \"" + request.url + "\"";
  if (h == nullptr) {
    *failure = what + ": cannot create an HTTP handle";
    return false;
  }
  // Back to libcurl's defaults: nothing of an earlier exchange carries over.
  curl_easy_reset(h);
  run.ex.request = &run.request;
  run.ex.on_body = &run.on_body;

  bool ok = true;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && AppendHeader(run.headers, value.empty() ? name + ";" : name + ": " + value);
  }
  ok = ok && AppendHeader(run.headers, "Expect:");  // no 100-continue round trip
  ok = ok && AppendHeader(run.headers, "Accept:");
  if (!ok) {
    *failure = what + ": out of memory";
    return false;
  }

  curl_easy_setopt(h, CURLOPT_PRIVATE, &run);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, run.errbuf);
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
  if (request.timeout_ms > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, run.headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &run.ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &run.ex);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &run.ex);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  // 0, libcurl's default, said out loud: an exchange that finds no idle
  // connection opens a new one at once rather than waiting to share a
  // connection that may turn out to multiplex (HTTP/2).
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 0L);
  // Large bodies move in fewer, larger reads: a tenth of the system calls
  // of libcurl's 16 KiB default.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  SetMethod(h, request, &run.ex);
  return true;
}

void Transport::Start(HttpRequest request, ReplyBodyHandler on_body, DoneHandler on_done) {
  auto run = std::make_unique<Running>();
  run->request = std::move(request);
  run->on_body = std::move(on_body);
  run->on_done = std::move(on_done);
  if (!spare_.empty()) {
    run->easy = std::move(spare_.back());
    spare_.pop_back();
  } else {
    run->easy.reset(curl_easy_init());
  }
  std::string failure;
  CURLM* m = static_cast<CURLM*>(multi_.get());
  if (m == nullptr) failure = "cannot create an HTTP multi handle";
  if (failure.empty() && Prepare(*run, &failure) &&
      curl_multi_add_handle(m, run->easy.get()) != CURLM_OK) {
    failure = MethodTitle(run->request.method) + " \"" + run->request.url +
              "\": cannot start the exchange";
  }
  if (!failure.empty()) {
    // Reported from the loop like any other end, never from inside Start.
    HttpOutcome out;
    out.failure = NewError(failure);
    auto done = std::make_shared<DoneHandler>(std::move(run->on_done));
    auto shared_out = std::make_shared<HttpOutcome>(std::move(out));
    After(0, [done, shared_out] { (*done)(std::move(*shared_out)); });
    return;
  }
  void* key = run->easy.get();
  running_.emplace(key, std::move(run));
  KeepConnectionsFor(running_.size());
}

void Transport::KeepConnectionsFor(size_t at_once) {
  // libcurl's own pool shrinks as exchanges end (four per exchange still
  // running), so a burst of exchanges would lose connections it is about to
  // need again.
  if (at_once <= kept_connections_) return;
  kept_connections_ = at_once;
  CURLM* m = static_cast<CURLM*>(multi_.get());
  if (m != nullptr)
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(kept_connections_ < 4 ? 4 : kept_connections_));
}

void Transport::After(int64_t delay_ms, std::function<void()> fn) {
  Timer t;
  t.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms);
  t.order = next_timer_++;
  t.fn = std::move(fn);
  timers_.push_back(std::move(t));
}

void Transport::Offload(std::function<void()> job, std::function<void()> done, Lane lane) {
  worker_.Submit(std::move(job), std::move(done), lane);
}

int64_t Transport::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t Transport::Pending() const {
  return running_.size() + timers_.size() + worker_.Outstanding();
}

// Hands every finished exchange to its handler; returns how many ended.
int Transport::CollectDone() {
  CURLM* m = static_cast<CURLM*>(multi_.get());
  int ended = 0;
  for (;;) {
    int queued = 0;
    CURLMsg* msg = curl_multi_info_read(m, &queued);
    if (msg == nullptr) break;
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = running_.find(h);
    if (it == running_.end()) continue;
    std::unique_ptr<Running> run = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(m, h);
    // The handle must not keep pointers into the finished exchange.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    HttpOutcome out;
    out.reply = std::move(run->ex.reply);
    out.sends = run->ex.sends;
    out.uploaded = run->ex.uploaded;
    std::string what = MethodTitle(run->request.method) + " \"" + run->request.url + "\"";
    if (rc != CURLE_OK) {
      std::string text = run->errbuf[0] != '\0' ? std::string(run->errbuf) : curl_easy_strerror(rc);
      if (run->ex.aborted_by) text += ": " + run->ex.aborted_by->Message();
      out.failure = NewError(what + ": " + text);
      out.aborted_by = std::move(run->ex.aborted_by);
    } else if (out.reply.status == 0) {
      out.failure = NewError(what + ": no HTTP status line in the reply");
    }
    DoneHandler done = std::move(run->on_done);
    spare_.push_back(std::move(run->easy));
    run.reset();
    ++ended;
    if (done) done(std::move(out));
  }
  return ended;
}

// Runs the timers that are due, in the order they were set; returns how many ran.
int Transport::RunDueTimers() {
  int ran = 0;
  auto now = std::chrono::steady_clock::now();
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->due > now) continue;
      if (due == timers_.end() || it->order < due->order) due = it;
    }
    if (due == timers_.end()) return ran;
    std::function<void()> fn = std::move(due->fn);
    timers_.erase(due);
    ++ran;
    fn();
  }
}

int Transport::MillisToNextTimer(int cap) const {
  if (timers_.empty()) return cap;
  auto now = std::chrono::steady_clock::now();
  auto first = timers_.front().due;
  for (const Timer& t : timers_) first = std::min(first, t.due);
  if (first <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count() + 1;
  return ms < cap ? static_cast<int>(ms) : cap;
}

void Transport::RunOnce(int max_wait_ms, int wake_fd) {
  CURLM* m = static_cast<CURLM*>(multi_.get());
  int still = 0;
  if (m != nullptr && !running_.empty()) curl_multi_perform(m, &still);
  int progressed = (m != nullptr ? CollectDone() : 0) + worker_.RunCompleted() + RunDueTimers();
  if (progressed > 0) return;
  int wait = MillisToNextTimer(max_wait_ms);
  // Besides the network, a readable `wake_fd` and a finished offloaded job
  // end the wait.
  struct curl_waitfd extra[2];
  unsigned n_extra = 0;
  if (wake_fd >= 0) extra[n_extra++] = {wake_fd, CURL_WAIT_POLLIN, 0};
  if (worker_.Outstanding() > 0) extra[n_extra++] = {worker_.ready_fd(), CURL_WAIT_POLLIN, 0};
  if (m != nullptr && !running_.empty()) {
    curl_multi_poll(m, n_extra > 0 ? extra : nullptr, n_extra, wait, nullptr);
    curl_multi_perform(m, &still);
    CollectDone();
  } else if (n_extra > 0) {
    struct pollfd pfd[2];
    for (unsigned i = 0; i < n_extra; ++i) pfd[i] = {extra[i].fd, POLLIN, 0};
    ::poll(pfd, n_extra, wait);
  } else if (wait > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  worker_.RunCompleted();
  RunDueTimers();
}

}  // namespace rerizad::storage
