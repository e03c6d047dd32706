#pragma once
// A raw visitor of the relay: a blocking 127.0.0.1 connection that sends exactly the bytes a test
// gives it, with a bounded wait on every read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relaytest {

using namespace std::chrono_literals;

// A blocking loopback connection with a bounded wait on every read.
class RawConn {
 public:
  // `source`: the local address to connect from (any of 127.0.0.0/8 works on Linux), so that
  // one test can be several visitors.
  explicit RawConn(std::uint16_t port, const char* source = nullptr) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { ::close(fd_); }
  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // Whether bytes (or the end) can be read within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) > 0;
  }
  // Reads until `text` has arrived; false at the end of the stream or after 5 s.
  // Generous: under ThreadSanitizer on a loaded machine a relayed megabyte takes seconds.
  bool ReadUntil(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!Readable(100ms)) continue;
      if (!ReadSome()) return got_.find(text) != std::string::npos;
    }
    return true;
  }
  // Reads until `done(received)` holds; false at the end of the stream or after 20 s.
  template <class Done>
  bool ReadUntilTrue(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(got_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!Readable(100ms)) continue;
      if (!ReadSome()) return done(got_);
    }
    return true;
  }
  // Reads everything until the peer closes; false if it stays open for 5 s.
  bool ReadToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline)
      if (Readable(100ms) && !ReadSome()) return true;
    return false;
  }
  // Reads at most `max` bytes of what has arrived, waiting up to a second for some; false at the
  // end of the stream or when nothing came.
  bool ReadSomeOf(std::size_t max) {
    if (!Readable(1000ms)) return false;
    std::string chunk(max, '\0');
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) return false;
    got_.append(chunk.data(), std::size_t(n));
    return true;
  }
  const std::string& Received() const { return got_; }
  // The status codes of the responses received so far, in order.
  std::vector<int> Statuses() const {
    std::vector<int> out;
    // Bodies here never hold a status line, and a 404 page ends without CRLF.
    for (std::size_t at = got_.find("HTTP/1."); at != std::string::npos; at = got_.find("HTTP/1.", at + 1))
      if (got_.size() >= at + 12 && got_[at + 8] == ' ') out.push_back(std::stoi(got_.substr(at + 9, 3)));
    return out;
  }

 private:
  bool ReadSome() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    got_.append(chunk, std::size_t(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string got_;
};

}  // namespace relaytest
