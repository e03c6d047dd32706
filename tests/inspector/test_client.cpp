/*
 * Reads HTTP responses from a blocking loopback socket through two buffers. Fill appends received
 * bytes to raw_, from which heads and plain bodies are cut directly; for event streams
 * DecodeChunks strips the framing into body_, and ReadRecord cuts records from there. Bytes beyond
 * what a call needs stay buffered for the next one, so calls must follow the order of the
 * response: the head first, then its body or records.
 */
#include "inspector/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace inspector_test {

std::optional<std::string> ResponseHead::Field(const std::string& lowerName) const {
  auto found = fields.find(lowerName);
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

TestClient::TestClient(std::uint16_t port, int receiveBufferBytes) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect because the receive window is negotiated when the connection is made.
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TestClient::~TestClient() { Close(); }

// Resetting fd_ makes a second call harmless, so the destructor can follow an explicit Close.
void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TestClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would kill the test program.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void TestClient::SendRequest(const std::string& method, const std::string& target, const std::string& extra) {
  Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra + "\r\n");
}

// Time-out, end of stream and error all return false; callers cannot tell them apart.
bool TestClient::Fill(int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  raw_.append(buf, static_cast<std::size_t>(n));
  return true;
}

ResponseHead TestClient::ReadHead() {
  ResponseHead head;
  std::size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(5000)) return head;
  }
  // Keeps the last line's own CRLF, so the loop below finds an end for every line.
  std::string text = raw_.substr(0, end + 2);
  raw_.erase(0, end + 4);
  std::size_t lineEnd = text.find("\r\n");
  head.statusLine = text.substr(0, lineEnd);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12.
  if (head.statusLine.size() >= 12) head.status = std::atoi(head.statusLine.c_str() + 9);
  std::size_t at = lineEnd + 2;
  while (at < text.size()) {
    std::size_t next = text.find("\r\n", at);
    std::string line = text.substr(at, next - at);
    at = next + 2;
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    head.fields.emplace(name, valueStart == std::string::npos ? "" : line.substr(valueStart));
  }
  return head;
}

std::string TestClient::ReadFixedBody(std::size_t length) {
  while (raw_.size() < length) {
    if (!Fill(5000)) break;
  }
  std::string body = raw_.substr(0, length);
  raw_.erase(0, body.size());
  return body;
}

std::string TestClient::ReadUntilClose() {
  while (Fill(5000)) {
  }
  std::string body = std::move(raw_);
  raw_.clear();
  return body;
}

bool TestClient::DecodeChunks() {
  bool progressed = false;
  for (;;) {
    std::size_t lineEnd = raw_.find("\r\n");
    if (lineEnd == std::string::npos) return progressed;
    std::size_t size = std::strtoull(raw_.substr(0, lineEnd).c_str(), nullptr, 16);
    // Takes only whole chunks: "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10 bytes.
    if (raw_.size() < lineEnd + 2 + size + 2) return progressed;
    if (size == 0) bodyEnded_ = true;
    body_.append(raw_, lineEnd + 2, size);
    if (raw_.compare(lineEnd + 2 + size, 2, "\r\n") != 0) throw std::runtime_error("bad chunk framing");
    raw_.erase(0, lineEnd + 2 + size + 2);
    progressed = true;
  }
}

std::optional<std::string> TestClient::ReadRecord(int timeoutMs) {
  // One deadline covers all reads, so slowly arriving bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    DecodeChunks();
    std::size_t end = body_.find("\n\n");
    if (end != std::string::npos) {
      if (body_.compare(0, 6, "data: ") != 0) throw std::runtime_error("record without data field: " + body_.substr(0, 40));
      std::string record = body_.substr(6, end - 6);
      body_.erase(0, end + 2);
      return record;
    }
    // Checked after the search, so records completed before the final chunk are still returned.
    if (bodyEnded_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) return std::nullopt;
  }
}

bool TestClient::SilentFor(int ms) {
  // Bytes already buffered do not count, only new arrivals.
  std::size_t before = raw_.size();
  Fill(ms);
  return raw_.size() == before;
}

}  // namespace inspector_test
