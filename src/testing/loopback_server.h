// A tiny HTTP/1.1 server on a loopback port, for the tests that go through
// the libcurl transport and a real socket. It answers each request with the
// next scripted reply (raw bytes, so a test can send broken replies too) or
// with a reply made from the request, records every request it received and
// counts the connections it accepted. (Tests that need no socket put a
// ScriptedSender, scripted_sender.h, in the transport's place.)
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rerizad::testkit {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string version;
  HeaderPairs headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, ...

  // First value of the header, compared without case; "" when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (::strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

struct ScriptedReply {
  std::string raw;           // written back as it is
  bool close_after = false;  // close the connection once written
};

// A well-formed reply; Content-Length is the body's size unless the
// headers give one (HEAD replies announce a length and send nothing).
inline ScriptedReply Reply(int status, const std::string& reason, const HeaderPairs& headers = {},
                           const std::string& body = "", bool send_body = true) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    raw += k + ": " + v + "\r\n";
    if (::strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
  }
  if (!has_length) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  if (send_body) raw += body;
  return {raw, false};
}

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listener_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Script(std::vector<ScriptedReply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }

  // Answers every request with what `respond` makes of it, in place of the
  // script: for requests that arrive at once, in no set order. It runs on
  // the server's thread with the server's lock held.
  void Respond(std::function<ScriptedReply(const RecordedRequest&)> respond) {
    std::lock_guard<std::mutex> lock(mu_);
    respond_ = std::move(respond);
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  int Accepts() const { return accepts_.load(); }

 private:
  struct Conn {
    int fd;
    int id;
    std::string buffer;
  };

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back({listener_, POLLIN, 0});
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back({fd, ++accepts_, ""});
      }
      std::vector<int> closed;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns_[i - 1];
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0 || !Serve(c, std::string(buf, static_cast<size_t>(n)))) closed.push_back(c.fd);
      }
      for (int fd : closed) {
        ::close(fd);
        std::erase_if(conns_, [fd](const Conn& c) { return c.fd == fd; });
      }
    }
  }

  // Takes new bytes of a connection; answers every complete request in its
  // buffer. False when the connection is to be closed.
  bool Serve(Conn& c, const std::string& data) {
    c.buffer += data;
    for (;;) {
      size_t head_end = c.buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) return true;
      RecordedRequest req;
      req.connection = c.id;
      std::string head = c.buffer.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.version = line.substr(sp2 + 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(h.substr(0, colon), value);
        pos = e + 2;
      }
      size_t length = 0;
      if (req.HasHeader("Content-Length")) length = std::stoul(req.Header("Content-Length"));
      if (c.buffer.size() < head_end + 4 + length) return true;  // body still arriving
      req.body = c.buffer.substr(head_end + 4, length);
      c.buffer.erase(0, head_end + 4 + length);

      ScriptedReply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(std::move(req));
        if (respond_) {
          reply = respond_(requests_.back());
        } else if (script_.empty()) {
          reply = Reply(500, "Internal Server Error", {}, "no scripted reply");
        } else {
          reply = std::move(script_.front());
          script_.pop_front();
        }
      }
      size_t sent = 0;
      while (sent < reply.raw.size()) {
        ssize_t n = ::send(c.fd, reply.raw.data() + sent, reply.raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
      }
      if (reply.close_after) return false;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::vector<Conn> conns_;  // only touched by the server thread (and the destructor)
  mutable std::mutex mu_;
  std::deque<ScriptedReply> script_;
  std::function<ScriptedReply(const RecordedRequest&)> respond_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace rerizad::testkit
