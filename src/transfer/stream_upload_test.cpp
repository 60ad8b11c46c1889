// The upload of a stream of unknown length over a scripted sender: a stream
// shorter than a part goes up with one PutObject; a longer one in parts,
// each read only when a request slot is free for it, so that no more than
// about part size × jobs is held; the requests in flight move while the
// stream has nothing to give; a failed part ends the reading and aborts.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/client.h"
#include "storage/storage_error.h"
#include "storage/xml.h"
#include "testing/scripted_sender.h"
#include "transfer/options.h"
#include "transfer/pipeline.h"
#include "transfer/upload.h"
#include "util/fd.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

using test_support::TempDir;
using testkit::ScriptedSender;
using testkit::SentRequest;

constexpr uint64_t kPart = kMinPartSize;  // the part size of these uploads

// A scripted sender that watches the parts (UploadPart requests): how many
// it holds at once, and, for a stream read from a regular file, how many of
// the stream's bytes have been read but not yet sent in a part that ended.
// Until it has held `want_at_once` parts together (for 5 s at most) it
// hands no part's reply over, so that parts sent at once all reach it,
// however long the client takes over each one's Content-MD5 first; replies
// are handed over in the order the exchanges ended.
class StreamSender : public ScriptedSender {
 public:
  StreamSender(int want_at_once, int stream_fd) : want_at_once_(want_at_once), fd_(stream_fd) {}

  // One hashing thread whatever the jobs: the parts' digests, and so their
  // requests, come in the order the parts are read, as the scripts expect.
  void SetOffloadThreads(size_t) override {}

  int most_parts_in_flight = 0;
  uint64_t most_held = 0;                 // bytes read and not in an ended part
  std::atomic<bool> a_part_ended{false};  // read by a writer thread

  void Start(storage::HttpRequest request, storage::ReplyBodyHandler on_body,
             DoneHandler on_done) override {
    if (request.url.find("partNumber=") == std::string::npos)
      return ScriptedSender::Start(std::move(request), std::move(on_body), std::move(on_done));
    most_parts_in_flight = std::max(most_parts_in_flight, ++in_flight_);
    const uint64_t size = request.body_size;
    ScriptedSender::Start(std::move(request), std::move(on_body),
                          [this, on_done, size](storage::HttpOutcome out) {
                            ended_.push_back({on_done, std::move(out), size});
                            HandOver();
                          });
    Measure();
  }

 private:
  struct Ended {
    DoneHandler on_done;
    storage::HttpOutcome outcome;
    uint64_t size;
  };

  void HandOver() {
    if (most_parts_in_flight < want_at_once_ && std::chrono::steady_clock::now() < deadline_) {
      if (!waiting_) {
        waiting_ = true;
        After(5, [this] {
          waiting_ = false;
          HandOver();
        });
      }
      return;
    }
    while (!ended_.empty()) {
      Ended next = std::move(ended_.front());
      ended_.pop_front();
      --in_flight_;
      ended_bytes_ += next.size;
      a_part_ended = true;
      next.on_done(std::move(next.outcome));  // may read the next part
      Measure();
    }
  }

  void Measure() {
    if (fd_ < 0) return;
    const off_t read = ::lseek(fd_, 0, SEEK_CUR);
    most_held = std::max(most_held, static_cast<uint64_t>(read) - ended_bytes_);
  }

  int want_at_once_;
  int fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() +
                                                    std::chrono::seconds(5);
  int in_flight_ = 0;
  uint64_t ended_bytes_ = 0;
  std::deque<Ended> ended_;  // in the order they ended, not handed over yet
  bool waiting_ = false;
};

storage::ClientOptions Options() {
  storage::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";  // never reached: the script answers
  o.region = "us-east-1";
  o.home = "/nonexistent-home-for-stream-tests";
  o.max_retries = 1;  // as the program runs
  o.clock = [] { return int64_t{1700000000}; };
  return o;
}

std::string ErrorDoc(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
         "</Code><Message>scripted</Message><RequestId>R1</RequestId></Error>";
}

std::string Pattern(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251);
  return bytes;
}

// The parts of `bytes` the upload makes, in order.
std::vector<std::string> PartsOf(const std::string& bytes) {
  std::vector<std::string> parts;
  for (uint64_t at = 0; at < bytes.size(); at += kPart) parts.push_back(bytes.substr(at, kPart));
  return parts;
}

// Scripts a multipart upload of `parts` parts that all succeed.
void ExpectParts(ScriptedSender& s, size_t parts) {
  s.Expect("POST", "/b/k?uploads")
      .Reply(200, {},
             {"<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
              "</InitiateMultipartUploadResult>"});
  for (size_t n = 1; n <= parts; ++n) {
    s.Expect("PUT", "/b/k?partNumber=" + std::to_string(n) + "&uploadId=u1")
        .Reply(200, {{"ETag", "\"etag-" + std::to_string(n) + "\""}});
  }
  s.Expect("POST", "/b/k?uploadId=u1")
      .Reply(200, {},
             {"<CompleteMultipartUploadResult><ETag>\"whole\"</ETag>"
              "</CompleteMultipartUploadResult>"});
}

// The bodies of the requests sent for parts, by part number (1 first).
std::vector<std::string> SentParts(const ScriptedSender& s) {
  std::vector<std::string> parts;
  for (const SentRequest& r : s.Requests()) {
    if (r.method != "PUT" || r.query.find("partNumber=") != 0) continue;
    const size_t n = std::stoul(r.query.substr(11));
    if (parts.size() < n) parts.resize(n);
    parts[n - 1] = r.body;
  }
  return parts;
}

class StreamUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDSTREAMTEST", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "stream/test/secret", 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
  }

  // `object put --input -`: the stream `fd` to "b"/"k" with `jobs`
  // requests, as one step of a run.
  static Result<storage::PutObjectOutput> PutStream(storage::Client* client, int fd, int jobs) {
    TransferOptions options;
    options.jobs = jobs;
    options.part_size = kPart;
    std::optional<Result<storage::PutObjectOutput>> result;
    {
      Pipeline pipeline(client, jobs);
      pipeline.Add([&](const Pipeline::StepDone& done) {
        StartStreamUpload(&pipeline, client, fd, "standard input", {"b", "k", "", {}, {}}, options,
                          [&result, done](Result<storage::PutObjectOutput> reply) {
                            result = std::move(reply);
                            done({nullptr, nullptr});
                          });
      });
      pipeline.Finish();
    }
    return std::move(*result);
  }

  // A stream of `bytes`: a file read from its start.
  UniqueFd Stream(const std::string& bytes) {
    const std::string path = dir / "stream";
    test_support::WriteFile(path, bytes);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  TempDir dir{"stream"};
};

// A stream shorter than a part goes up with one PutObject; a longer one in
// parts of the part size (the last shorter), each read when a slot is free:
// as many parts in flight as the jobs allow, and never more than that many
// parts' bytes read ahead of the parts that ended.
TEST_F(StreamUploadTest, PartsAreReadAsSlotsFreeUp) {
  struct Case {
    const char* name;
    uint64_t size;
    int jobs;
  };
  const std::vector<Case> cases = {
      {"an empty stream", 0, 2},
      {"shorter than a part", 1000, 2},
      {"exactly one part", kPart, 2},
      {"four parts, one job", 3 * kPart + 1000, 1},
      {"four parts, two jobs", 3 * kPart + 1000, 2},
      {"four parts, three jobs", 3 * kPart + 1000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Pattern(c.size);
    const std::vector<std::string> parts = PartsOf(bytes);
    const bool in_parts = c.size >= kPart;
    UniqueFd stream = Stream(bytes);
    StreamSender sender(std::min<int>(c.jobs, static_cast<int>(parts.size())), stream.get());
    storage::Client client(Options(), sender);
    if (in_parts) {
      ExpectParts(sender, parts.size());
    } else {
      sender.Expect("PUT", "/b/k").Reply(200, {{"ETag", "\"small\""}});
    }

    Result<storage::PutObjectOutput> put = PutStream(&client, stream.get(), c.jobs);
    ASSERT_TRUE(put.ok()) << ErrorText(put.error());
    EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
    if (!in_parts) {
      ASSERT_EQ(sender.Requests().size(), 1u);
      EXPECT_TRUE(sender.Requests()[0].body == bytes);
      EXPECT_EQ(put->ETag, "\"small\"");
      continue;
    }
    EXPECT_EQ(put->ETag, "\"whole\"");
    EXPECT_TRUE(SentParts(sender) == parts) << "the parts are the stream's bytes, in order";
    EXPECT_EQ(sender.most_parts_in_flight, std::min<int>(c.jobs, static_cast<int>(parts.size())));
    EXPECT_LE(sender.most_held, static_cast<uint64_t>(c.jobs) * kPart);
    const storage::XmlParseResult complete = storage::ParseXml(sender.Requests().back().body);
    EXPECT_EQ(complete.root.Children("Part").size(), parts.size());
  }
}

// A stream through a pipe, written by a thread of its own: the first
// `first` bytes at once, the rest only once `go` holds (or 5 s have
// passed), then its end. Bytes that nothing reads within 2 s more are left
// unwritten.
class PausedStream {
 public:
  PausedStream(const std::string& bytes, size_t first, const std::atomic<bool>& go) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    read_end_ = UniqueFd(fds[0]);
    writer_ = std::thread([this, &bytes, first, &go, write_end = fds[1]] {
      const UniqueFd out(write_end);
      Write(out.get(), bytes.data(), first, std::chrono::seconds(60));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!go && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      went_on_cue_ = go;
      ::fcntl(out.get(), F_SETFL, O_NONBLOCK);
      Write(out.get(), bytes.data() + first, bytes.size() - first, std::chrono::seconds(2));
    });
  }
  ~PausedStream() { Join(); }
  PausedStream(const PausedStream&) = delete;
  PausedStream& operator=(const PausedStream&) = delete;

  int fd() const { return read_end_.get(); }
  // Waits for the writer; then whether the rest went once `go` held.
  bool WentOnCue() {
    Join();
    return went_on_cue_;
  }

 private:
  static void Write(int fd, const char* data, size_t n, std::chrono::seconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (n > 0 && std::chrono::steady_clock::now() < until) {
      const ssize_t put = ::write(fd, data, n);
      if (put < 0 && errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (put <= 0) return;
      data += put;
      n -= static_cast<size_t>(put);
    }
  }
  void Join() {
    if (writer_.joinable()) writer_.join();
  }

  UniqueFd read_end_;
  std::thread writer_;
  bool went_on_cue_ = false;
};

// While the stream has nothing to give, the parts in flight go on: the
// writer of this pipe sends the rest only once a part has ended.
TEST_F(StreamUploadTest, PartsInFlightMoveWhileTheStreamWaits) {
  const std::string bytes = Pattern(2 * kPart + 100);
  StreamSender sender(1, -1);
  storage::Client client(Options(), sender);
  ExpectParts(sender, 3);
  PausedStream stream(bytes, kPart + 1, sender.a_part_ended);

  Result<storage::PutObjectOutput> put = PutStream(&client, stream.fd(), 2);
  ASSERT_TRUE(put.ok()) << ErrorText(put.error());
  EXPECT_TRUE(stream.WentOnCue()) << "no part ended while the stream waited";
  EXPECT_TRUE(SentParts(sender) == PartsOf(bytes));
  EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
}

// A part that fails while the next one is still being read from a slow
// stream: that next part is not sent, and the upload is aborted.
TEST_F(StreamUploadTest, APartFailedWhileTheStreamWaitsIsTheLastSent) {
  const std::string bytes = Pattern(2 * kPart + 100);
  StreamSender sender(1, -1);
  storage::Client client(Options(), sender);
  sender.Expect("POST", "/b/k?uploads")
      .Reply(200, {},
             {"<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
              "</InitiateMultipartUploadResult>"});
  sender.Expect("PUT", "/b/k?partNumber=1&uploadId=u1").Reply(403, {}, {ErrorDoc("AccessDenied")});
  sender.Expect("DELETE", "/b/k?uploadId=u1").Reply(204);
  PausedStream stream(bytes, kPart + 1, sender.a_part_ended);

  Result<storage::PutObjectOutput> put = PutStream(&client, stream.fd(), 2);
  EXPECT_TRUE(stream.WentOnCue());
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(storage::ErrorCode(put.error()), "AccessDenied") << ErrorText(put.error());
  EXPECT_EQ(SentParts(sender).size(), 1u) << "a part was sent after the upload had failed";
  EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
}

// A part that fails for good ends the upload: no part is read or sent after
// it, the one in flight ends, and the upload is aborted, never completed.
TEST_F(StreamUploadTest, AFailedPartStopsTheReadingAndAbortsTheUpload) {
  const std::string bytes = Pattern(3 * kPart + 1000);
  UniqueFd stream = Stream(bytes);
  StreamSender sender(2, stream.get());
  storage::Client client(Options(), sender);
  sender.Expect("POST", "/b/k?uploads")
      .Reply(200, {},
             {"<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
              "</InitiateMultipartUploadResult>"});
  sender.Expect("PUT", "/b/k?partNumber=1&uploadId=u1").Reply(403, {}, {ErrorDoc("AccessDenied")});
  sender.Expect("PUT", "/b/k?partNumber=2&uploadId=u1").Reply(200, {{"ETag", "\"etag-2\""}});
  sender.Expect("DELETE", "/b/k?uploadId=u1").Reply(204);

  Result<storage::PutObjectOutput> put = PutStream(&client, stream.get(), 2);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(storage::ErrorCode(put.error()), "AccessDenied") << ErrorText(put.error());
  EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
  EXPECT_EQ(::lseek(stream.get(), 0, SEEK_CUR), static_cast<off_t>(2 * kPart))
      << "the stream was read past the parts sent";
  EXPECT_EQ(sender.Requests().back().method, "DELETE");
}

}  // namespace
}  // namespace rerizad
