/*
 * Stands in for the network transport in tests: requests are matched against a script of expected
 * ones and answered from it, with no socket. Expect adds an entry and its chained setters shape
 * the answer; Start records the request, copies the matching entry and queues an exchange. RunOnce
 * drives everything on the caller's thread: it moves each queued exchange through upload, reply
 * and perhaps a stall to its end, runs finished worker jobs and fires due timers. When nothing
 * moves and no job is outstanding, the clock is leapt forward to the next event, so scripted
 * stalls and timeouts cost no real time.
 */
#include "testing/scripted_sender.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <thread>

#include "storage/decode.h"
#include "util/text.h"

namespace rerizad::testkit {

namespace {

using storage::HeaderList;

// Names compare without case and the first match wins. The pointer leads into `headers`, so it
// holds only while that list is alive and unchanged.
const std::string* FindHeader(const HeaderList& headers, const std::string& name) {
  for (const auto& [key, value] : headers)
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
  return nullptr;
}

// The "name" or "name=value" parts of a query text.
std::vector<std::pair<std::string, std::optional<std::string>>> SplitQuery(
    const std::string& query) {
  // "a=1&b&c=" gives a with "1", b with no value and c with an empty value; Matches relies on the
  // difference between no value and an empty one. Nothing is percent-decoded.
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    // The first '=' splits, so a value may itself contain '='.
    size_t eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(part, std::nullopt);
    } else {
      out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    }
    pos = amp + 1;
  }
  return out;
}

// The SentRequest of `request`, without its body (read later, as it goes out).
SentRequest Received(const storage::HttpRequest& request) {
  SentRequest sent;
  sent.method = request.method;
  sent.url = request.url;
  sent.headers = request.headers;
  sent.timeout_ms = request.timeout_ms;
  size_t scheme = request.url.find("://");
  size_t path = request.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string target = path == std::string::npos ? "/" : request.url.substr(path);
  size_t q = target.find('?');
  sent.path = target.substr(0, q);
  if (q != std::string::npos) sent.query = target.substr(q + 1);
  return sent;
}

uint64_t BodySize(const std::vector<std::string>& chunks) {
  uint64_t size = 0;
  for (const std::string& c : chunks) size += c.size();
  return size;
}

}  // namespace

std::string SentRequest::Header(const std::string& name) const {
  const std::string* v = FindHeader(headers, name);
  return v != nullptr ? *v : std::string();
}

bool SentRequest::HasHeader(const std::string& name) const {
  return FindHeader(headers, name) != nullptr;
}

// ---- the script ----

ScriptedSender::Expectation& ScriptedSender::Expectation::WithHeader(std::string name,
                                                                     std::string value) {
  with_headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedSender::Expectation& ScriptedSender::Expectation::Reply(int status, HeaderList headers,
                                                                std::vector<std::string> chunks) {
  status_ = status;
  headers_ = std::move(headers);
  chunks_ = std::move(chunks);
  // A length given by the test is kept even when it differs from the body, which is how a short
  // reply is scripted. Otherwise the chunks are added up: {"ab", "cde"} announces 5.
  if (FindHeader(headers_, "Content-Length") == nullptr)
    headers_.emplace_back("Content-Length", std::to_string(BodySize(chunks_)));
  return *this;
}

// Deliver stops at `bytes` and compares that with the Content-Length: 10 announced and a cut after
// 4 fails with 6 bytes remaining. After NoLength there is nothing to compare with, and the
// exchange ends without a fault.
ScriptedSender::Expectation& ScriptedSender::Expectation::CutAfter(uint64_t bytes) {
  end_ = End::kCut;
  break_after_ = bytes;
  return *this;
}

// The request body is still read first; then the exchange stalls with no status or headers set.
// With kForever the stall has no end of its own, and only the request's timeout can end it.
ScriptedSender::Expectation& ScriptedSender::Expectation::Stall(int timeout_ms) {
  end_ = End::kStall;
  stall_before_head_ = true;
  timeout_ms_ = timeout_ms;
  return *this;
}

// The status and headers and up to `bytes` of the body arrive before the stall. A body shorter
// than that is handed over whole and then stalls.
ScriptedSender::Expectation& ScriptedSender::Expectation::StallAfter(uint64_t bytes,
                                                                     int timeout_ms) {
  end_ = End::kStall;
  break_after_ = bytes;
  timeout_ms_ = timeout_ms;
  return *this;
}

// The request body is read and recorded in full before the fault, as when a server acted on a
// request but its answer never came.
ScriptedSender::Expectation& ScriptedSender::Expectation::LoseReply() {
  end_ = End::kLost;
  return *this;
}

// The count falls by one with each match and 0 means used up. A negative count never falls, so
// such an entry matches without limit and Unused does not list it.
ScriptedSender::Expectation& ScriptedSender::Expectation::Times(int n) {
  uses_left_ = n;
  return *this;
}

ScriptedSender::Expectation& ScriptedSender::Expectation::Drip(int interval_ms) {
  drip_ms_ = interval_ms;
  return *this;
}

// The chunks repeat, but a Content-Length still bounds them: Reply with {"abc"} announces 3, so
// the body would stop after 3 bytes. Call NoLength as well, or announce a larger length.
ScriptedSender::Expectation& ScriptedSender::Expectation::Endless() {
  endless_ = true;
  return *this;
}

// Call this after Reply, which puts a Content-Length back when it finds none.
ScriptedSender::Expectation& ScriptedSender::Expectation::NoLength() {
  std::erase_if(headers_, [](const auto& header) {
    return ::strcasecmp(header.first.c_str(), "Content-Length") == 0;
  });
  return *this;
}

std::string ScriptedSender::Expectation::Describe() const {
  std::string text = method_ + " " + path_;
  for (size_t i = 0; i < query_.size(); ++i) {
    text += (i == 0 ? "?" : "&") + query_[i].first;
    if (query_[i].second) text += "=" + *query_[i].second;
  }
  for (const auto& [name, value] : with_headers_) text += " [" + name + ": " + value + "]";
  return text;
}

// Method and path must be equal, while the query and headers need only contain what was asked for,
// in any order; extra ones do not prevent a match. A query name expected without a value accepts
// any value, and one expected as "name=" also accepts a bare "name".
bool ScriptedSender::Expectation::Matches(const storage::HttpRequest& request,
                                          const SentRequest& sent) const {
  if (request.method != method_ || sent.path != path_) return false;
  const auto sent_query = SplitQuery(sent.query);
  for (const auto& wanted : query_) {
    const bool found = std::any_of(sent_query.begin(), sent_query.end(), [&](const auto& param) {
      return param.first == wanted.first &&
             (!wanted.second || param.second.value_or("") == *wanted.second);
    });
    if (!found) return false;
  }
  return std::all_of(with_headers_.begin(), with_headers_.end(), [&](const auto& header) {
    const std::string* v = FindHeader(request.headers, header.first);
    return v != nullptr && *v == header.second;
  });
}

ScriptedSender::ScriptedSender(long low_speed_seconds) : low_speed_seconds_(low_speed_seconds) {}

ScriptedSender::~ScriptedSender() = default;

// Until Reply is called the answer has an empty body and a Content-Length of 0. The target is
// split at '?', so "/b?x=1&y" expects the path "/b", x with the value "1" and y with any value.
ScriptedSender::Expectation& ScriptedSender::Expect(std::string method, const std::string& target) {
  Expectation& e = script_.emplace_back();
  e.method_ = std::move(method);
  size_t q = target.find('?');
  e.path_ = target.substr(0, q);
  if (q != std::string::npos) e.query_ = SplitQuery(target.substr(q + 1));
  e.headers_ = {{"Content-Length", "0"}};
  return e;
}

std::vector<std::string> ScriptedSender::Unused() const {
  std::vector<std::string> out;
  for (const Expectation& e : script_)
    if (e.uses_left_ > 0) out.push_back(e.Describe());
  return out;
}

// Entries are tried in script order, so two equal ones answer in turn, and an earlier one without
// a use limit hides later ones that match the same request.
ScriptedSender::Expectation* ScriptedSender::Match(const storage::HttpRequest& request,
                                                   const SentRequest& sent) {
  for (Expectation& e : script_) {
    if (e.uses_left_ == 0 || !e.Matches(request, sent)) continue;
    if (e.uses_left_ > 0) --e.uses_left_;
    return &e;
  }
  return nullptr;
}

// ---- the exchanges ----

struct ScriptedSender::Exchange {
  // An exchange goes from kUpload to kReply, or straight to kStalled or kEnded; kReply leads to
  // kStalled or kEnded. Nothing leaves kEnded.
  enum class Phase { kUpload, kReply, kStalled, kEnded };
  storage::HttpRequest request;
  storage::ReplyBodyHandler on_body;
  DoneHandler on_done;
  // An index, not a pointer, so it still names the right entry after later requests are appended.
  size_t sent = 0;  // its entry in sent_
  // A copy, so the exchange does not depend on the script entry once it has started.
  Expectation answer;
  Phase phase = Phase::kUpload;
  storage::HttpOutcome outcome;
  size_t chunk = 0;         // the next chunk to hand over
  size_t chunk_offset = 0;  // how much of it went already
  uint64_t delivered = 0;   // body bytes handed over
  // Empty while stalled means the stall never ends by itself.
  std::optional<Clock::time_point> stall_ends;
  Clock::time_point started;
  std::optional<Clock::time_point> next_drip;  // when a dripping body's next chunk comes
  // When the request's timeout ends the exchange, if it has one.
  std::optional<Clock::time_point> Deadline() const {
    if (request.timeout_ms <= 0) return std::nullopt;
    return started + std::chrono::milliseconds(request.timeout_ms);
  }
};

void ScriptedSender::Start(storage::HttpRequest request, storage::ReplyBodyHandler on_body,
                           DoneHandler on_done) {
  auto ex = std::make_unique<Exchange>();
  SentRequest sent = Received(request);
  // Matching has to come before `request` is moved into the exchange. A request nobody scripted
  // fails the test but still gets a 501 answer, so its done handler runs and the code under test
  // does not hang.
  if (Expectation* e = Match(request, sent)) {
    ex->answer = *e;
  } else {
    ADD_FAILURE() << "no scripted answer for " << request.method << " " << request.url;
    ex->answer.Reply(501, {}, {"no scripted answer"});
  }
  ex->started = Now();
  ex->request = std::move(request);
  ex->on_body = std::move(on_body);
  ex->on_done = std::move(on_done);
  ex->sent = sent_.size();
  sent_.push_back(std::move(sent));
  // Nothing is read or answered yet; the first step comes with a later turn of the loop, so
  // `on_done` is not called from inside Start.
  running_.push_back(std::move(ex));
}

// The request goes out: its body is read as libcurl reads it (from where
// the body stands, up to body_size, the meter told of each read), then the
// answer begins.
void ScriptedSender::Upload(Exchange& ex) {
  const storage::HttpRequest& req = ex.request;
  std::vector<char> buf(size_t{64} * 1024);
  while (req.body != nullptr && ex.outcome.uploaded < req.body_size) {
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(buf.size(), req.body_size - ex.outcome.uploaded));
    Result<size_t> got = req.body->Read(buf.data(), want);
    // A read of 0 bytes before body_size is reached is turned into an error; without that the loop
    // would never end.
    if (got.ok() && *got == 0) {
      got = NewError("request body ended after " + std::to_string(ex.outcome.uploaded) + " of " +
                     std::to_string(req.body_size) + " bytes");
    }
    if (!got.ok()) {
      ex.outcome.aborted_by = got.error();
      return Finish(ex, "operation aborted by callback");
    }
    // Pieces are recorded as they are read, so a body that fails midway leaves its first part in
    // the record.
    sent_[ex.sent].body.append(buf.data(), *got);
    ex.outcome.uploaded += *got;
    if (req.meter) req.meter(static_cast<int64_t>(*got));
  }
  const Expectation& a = ex.answer;
  if (a.end_ == Expectation::End::kLost) return Finish(ex, "Empty reply from server");
  ex.phase = Exchange::Phase::kReply;
  if (a.stall_before_head_) {
    ex.phase = Exchange::Phase::kStalled;
  } else {
    ex.outcome.reply.status = a.status_;
    ex.outcome.reply.reason = storage::ReasonPhrase(a.status_);
    ex.outcome.reply.headers.items = a.headers_;
  }
  if (ex.phase == Exchange::Phase::kStalled && a.timeout_ms_ != kForever)
    ex.stall_ends = Now() + std::chrono::milliseconds(a.timeout_ms_);
  if (a.drip_ms_ > 0) ex.next_drip = Now() + std::chrono::milliseconds(a.drip_ms_);
}

// Hands the next piece of the body over, up to a cut, a stall or the
// Content-Length (past which libcurl reads nothing); ends the exchange once
// nothing more comes.
void ScriptedSender::Deliver(Exchange& ex) {
  const Expectation& a = ex.answer;
  const bool head = ex.request.method == "HEAD";
  const std::string* length = FindHeader(ex.outcome.reply.headers.items, "Content-Length");
  const std::optional<uint64_t> announced = length ? ParseDecimal(*length) : std::nullopt;
  // The body stops at the smallest of three bounds: what the chunks hold (no bound when endless),
  // the scripted break and the announced length. Chunks of 10 bytes with a break after 4 and a
  // length of 8 give 4.
  uint64_t limit = a.endless_ ? UINT64_MAX : BodySize(a.chunks_);
  if (a.break_after_) limit = std::min(limit, *a.break_after_);
  if (announced) limit = std::min(limit, *announced);
  // A HEAD reply never hands over a body. The size check on an endless body keeps a script of
  // empty chunks from looping forever.
  const auto more = [&] {
    return !head && ex.delivered < limit &&
           (ex.chunk < a.chunks_.size() || (a.endless_ && BodySize(a.chunks_) > 0));
  };
  while (more()) {
    if (ex.chunk == a.chunks_.size()) ex.chunk = 0;  // an endless body comes round again
    if (ex.next_drip && Now() < *ex.next_drip) return;
    const std::string& chunk = a.chunks_[ex.chunk];
    size_t n = static_cast<size_t>(
        std::min<uint64_t>(chunk.size() - ex.chunk_offset, limit - ex.delivered));
    // An empty chunk is passed over without calling the handler.
    if (n == 0) {
      ++ex.chunk;
      ex.chunk_offset = 0;
      continue;
    }
    if (ex.on_body) {
      if (Error err = ex.on_body(ex.outcome.reply, chunk.data() + ex.chunk_offset, n)) {
        ex.outcome.aborted_by = err;
        return Finish(ex, "Failure writing output to destination");
      }
    }
    ex.delivered += n;
    ex.chunk_offset += n;
    if (ex.chunk_offset == chunk.size()) {
      ++ex.chunk;
      ex.chunk_offset = 0;
    }
    if (ex.next_drip) ex.next_drip = Now() + std::chrono::milliseconds(a.drip_ms_);
    // One piece per turn lets other exchanges and timers run in between. After the last piece the
    // code falls through, so the stall or the end is settled in the same turn.
    if (more()) return;  // the rest next turn
  }
  if (!head && a.end_ == Expectation::End::kStall) {
    ex.phase = Exchange::Phase::kStalled;
    if (a.timeout_ms_ != kForever) ex.stall_ends = Now() + std::chrono::milliseconds(a.timeout_ms_);
    return;
  }
  // HEAD is left out because its reply may announce a length and still carry no body.
  if (!head && announced && ex.delivered < *announced) {
    return Finish(ex, "transfer closed with " + std::to_string(*announced - ex.delivered) +
                          " bytes remaining to read");
  }
  Finish(ex);
}

void ScriptedSender::Finish(Exchange& ex, const std::string& fault) {
  // This only marks the exchange; AdvanceExchanges calls the done handler later, when no step is
  // running.
  ex.phase = Exchange::Phase::kEnded;
  ex.outcome.sends = 1;
  std::string what = storage::MethodTitle(ex.request.method) + " \"" + ex.request.url + "\"";
  if (!fault.empty()) {
    std::string text = fault;
    if (ex.outcome.aborted_by) text += ": " + ex.outcome.aborted_by->Message();
    ex.outcome.failure = NewError(what + ": " + text);
  } else if (ex.outcome.reply.status == 0) {
    ex.outcome.failure = NewError(what + ": no HTTP status line in the reply");
  }
}

bool ScriptedSender::Step(Exchange& ex) {
  // The deadline is checked before the phase, so when a timeout and another event fall on the same
  // moment, the timeout wins. The result says whether anything moved, which decides in RunOnce
  // whether to wait.
  if (ex.phase != Exchange::Phase::kEnded && ex.Deadline() && Now() >= *ex.Deadline()) {
    Finish(ex, "Operation timed out after " + std::to_string(ex.request.timeout_ms) +
                   " milliseconds with " + std::to_string(ex.delivered) + " bytes received");
    return true;
  }
  switch (ex.phase) {
    case Exchange::Phase::kUpload: Upload(ex); return true;
    case Exchange::Phase::kReply:
      if (ex.next_drip && Now() < *ex.next_drip) return false;
      Deliver(ex);
      return true;
    case Exchange::Phase::kStalled:
      if (!ex.stall_ends || Now() < *ex.stall_ends) return false;
      Finish(ex, "Operation too slow. Less than 1 bytes/sec transferred the last " +
                     std::to_string(low_speed_seconds_) + " seconds");
      return true;
    case Exchange::Phase::kEnded: return false;
  }
  return false;
}

// One step of every exchange started before this turn, then the handlers of
// those that ended, in the order they were started.
int ScriptedSender::AdvanceExchanges() {
  int progressed = 0;
  // The count is fixed first because a body handler may start another request, which then waits
  // for the next turn.
  const size_t before = running_.size();
  for (size_t i = 0; i < before; ++i)
    if (Step(*running_[i])) ++progressed;
  // The exchange is taken out of running_ before its handler is called, and the search starts
  // again from the front, because the handler may start requests and change the list.
  for (;;) {
    auto ended = std::find_if(running_.begin(), running_.end(),
                              [](const auto& ex) { return ex->phase == Exchange::Phase::kEnded; });
    if (ended == running_.end()) return progressed;
    std::unique_ptr<Exchange> ex = std::move(*ended);
    running_.erase(ended);
    if (ex->on_done) ex->on_done(std::move(ex->outcome));
  }
}

// ---- the loop ----

void ScriptedSender::After(int64_t delay_ms, std::function<void()> fn) {
  Timer t;
  t.due = Now() + std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms);
  t.order = next_timer_++;
  t.fn = std::move(fn);
  timers_.push_back(std::move(t));
}

void ScriptedSender::Offload(std::function<void()> job, std::function<void()> done,
                             storage::Lane lane) {
  worker_.Submit(std::move(job), std::move(done), lane);
}

size_t ScriptedSender::Pending() const {
  return running_.size() + timers_.size() + worker_.Outstanding();
}

int ScriptedSender::RunDueTimers() {
  int ran = 0;
  // The time is read once, so timers that fall due while handlers run wait for the next call.
  // Among the due ones, the one set first runs first.
  const auto now = Now();
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->due > now) continue;
      if (due == timers_.end() || it->order < due->order) due = it;
    }
    if (due == timers_.end()) return ran;
    // The function is moved out and the timer erased before the call, since the function may add
    // timers and so invalidate `due`.
    std::function<void()> fn = std::move(due->fn);
    timers_.erase(due);
    ++ran;
    fn();
  }
}

int64_t ScriptedSender::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

// The first moment something is due: a timer, a stall's end, a dripping
// body's next chunk, a timeout. Now when an exchange can move at once;
// none when nothing will ever happen by itself.
std::optional<ScriptedSender::Clock::time_point> ScriptedSender::NextEvent() const {
  std::optional<Clock::time_point> first;
  const auto consider = [&first](const std::optional<Clock::time_point>& t) {
    if (t) first = first ? std::min(*first, *t) : *t;
  };
  for (const Timer& t : timers_) consider(t.due);
  for (const auto& ex : running_) {
    consider(ex->Deadline());
    switch (ex->phase) {
      case Exchange::Phase::kStalled: consider(ex->stall_ends); break;
      // A reply that does not drip can move at once, so it counts as due now and no time is leapt
      // over.
      case Exchange::Phase::kReply: consider(ex->next_drip ? ex->next_drip : Now()); break;
      default: consider(Now()); break;
    }
  }
  return first;
}

// True means time need not be waited for, not that the event was reached: with a timer 5000 ms
// away and `max_ms` at 1000, the clock leaps 1000 and the next call goes on from there.
bool ScriptedSender::LeapToNextEvent(int max_ms) {
  if (worker_.Outstanding() > 0) return false;  // a real job takes real time
  const std::optional<Clock::time_point> next = NextEvent();
  if (!next) return false;
  const auto now = Now();
  if (*next > now)
    leaped_ += std::min<Clock::duration>(*next - now, std::chrono::milliseconds(max_ms));
  return true;
}

void ScriptedSender::RunOnce(int max_wait_ms, int wake_fd) {
  int progressed = AdvanceExchanges() + worker_.RunCompleted() + RunDueTimers();
  if (progressed > 0) return;
  // As on the network, a readable `wake_fd` and a finished offloaded job
  // end a wait; but there is no wait for what only time brings.
  pollfd fds[2];
  nfds_t n = 0;
  if (wake_fd >= 0) fds[n++] = {wake_fd, POLLIN, 0};
  if (worker_.Outstanding() > 0) fds[n++] = {worker_.ready_fd(), POLLIN, 0};
  // This comes before the poll because it sets the poll's timeout: 0 after a leap, which merely
  // checks the descriptors, or the full wait when a worker job is outstanding or no event is to
  // come.
  const bool leapt = LeapToNextEvent(max_wait_ms);
  if (n > 0) {
    ::poll(fds, n, leapt ? 0 : max_wait_ms);
  } else if (!leapt && max_wait_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(max_wait_ms));
  }
  // A second pass, so that what the leap or the wait made ready runs within this call.
  AdvanceExchanges();
  worker_.RunCompleted();
  RunDueTimers();
}

}  // namespace rerizad::testkit
