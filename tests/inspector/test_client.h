#pragma once
// A plain blocking HTTP/1.1 client over a real loopback socket, enough to read a response head,
// a fixed-length body, or a chunked event stream record by record. Every read gives up after a
// few seconds so a broken server fails the test instead of hanging it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace inspector_test {

struct ResponseHead {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> fields;  // names lower-cased
  std::optional<std::string> Field(const std::string& lowerName) const;
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port, int receiveBufferBytes = 0);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // A GET (or `method`) with Host 127.0.0.1:port and any extra header lines ("Name: value\r\n").
  void SendRequest(const std::string& method, const std::string& target, const std::string& extra = "");

  ResponseHead ReadHead();
  std::string ReadFixedBody(std::size_t length);
  // Everything until the server closes (or nothing more arrives for a few seconds).
  std::string ReadUntilClose();
  // The next "data: ...\n\n" record's JSON text from a chunked stream; nullopt on time-out/EOF.
  std::optional<std::string> ReadRecord(int timeoutMs = 5000);
  // True when nothing at all arrives within `ms`.
  bool SilentFor(int ms);
  void Close();

 private:
  bool Fill(int timeoutMs);  // appends what the socket has to raw_
  bool DecodeChunks();       // moves complete chunk data from raw_ to body_

  int fd_ = -1;
  std::uint16_t port_;
  std::string raw_;
  std::string body_;
  bool bodyEnded_ = false;
};

}  // namespace inspector_test
