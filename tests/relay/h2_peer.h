#pragma once
// A multiplexed tunnel made by hand, for tests of what the relay does with one that misbehaves:
// HTTP/2 frames written and read as bytes (RFC 9113 §4.1), header blocks read with nghttp2's
// HPACK decoder, in the binary messages of a tunnel registered over the JSON protocol.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "relay_harness.h"

namespace relaytest::h2 {

enum FrameType : std::uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7 };
enum FrameFlag : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum ErrorCode : std::uint32_t { kProtocolError = 1, kCompressionError = 9 };

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string MakeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

inline std::uint32_t BigEndian32(std::string_view bytes) {
  std::uint32_t v = 0;
  for (const char c : bytes.substr(0, 4)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The whole frames in what the relay sent, its connection preface skipped.
inline std::vector<Frame> Frames(std::string_view bytes) {
  if (bytes.starts_with(kClientPreface)) bytes.remove_prefix(kClientPreface.size());
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const std::size_t n = BigEndian32(std::string("\0", 1) + std::string(bytes.substr(0, 3)));
    if (bytes.size() < 9 + n) break;
    Frame f;
    f.type = static_cast<std::uint8_t>(bytes[3]);
    f.flags = static_cast<std::uint8_t>(bytes[4]);
    f.stream = BigEndian32(bytes.substr(5, 4)) & 0x7fffffffu;
    f.payload = std::string(bytes.substr(9, n));
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + n);
  }
  return frames;
}

inline bool HasFrame(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream) {
  for (const Frame& f : frames)
    if (f.type == type && f.stream == stream) return true;
  return false;
}

// The error code of the first GOAWAY, or nothing when none came.
inline std::optional<std::uint32_t> GoawayError(const std::vector<Frame>& frames) {
  for (const Frame& f : frames)
    if (f.type == kGoaway && f.payload.size() >= 8) return BigEndian32(std::string_view(f.payload).substr(4));
  return std::nullopt;
}

// The fields of the first HEADERS frame on `stream` (one block, no padding or priority, as the
// relay sends them), decoded with a fresh HPACK table: good for the connection's first request.
inline HeaderList FirstHeaders(const std::vector<Frame>& frames, std::uint32_t stream) {
  HeaderList fields;
  for (const Frame& f : frames) {
    if (f.type != kHeaders || f.stream != stream) continue;
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) return fields;
    auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    std::size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv{};
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (n < 0) break;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      if (n == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_del(inflater);
    break;
  }
  return fields;
}

// A tunnel registered for `name` that has switched to the multiplexed protocol: it sent its
// (empty) SETTINGS and has seen the relay's, so every public request from now on is a stream.
class Peer {
 public:
  Peer(ClientLoop& loop, std::uint16_t port, const std::string& name) : loop_(loop) {
    ws_ = loop_.Register(port, name);
    if (!ws_ || !Send(MakeFrame(kSettings, 0, 0, ""))) return;
    switched_ = ReadUntil([](const std::vector<Frame>& frames) { return HasFrame(frames, kSettings, 0); });
  }
  bool Switched() const { return switched_; }

  bool Send(std::string bytes) { return loop_.Run(ws_->SendBinary(std::move(bytes))); }

  // Reads the relay's messages until `until` holds for every frame received so far; false when
  // the connection ends first, or stays silent for 20 s (a generous bound for a slow run).
  bool ReadUntil(const std::function<bool(const std::vector<Frame>&)>& until) {
    while (!until(Frames(bytes_)))
      if (!ReadOne()) return until(Frames(bytes_));
    return true;
  }
  // Reads until the relay closes the connection; false if it is still open after 20 s of quiet.
  bool ReadToClose() {
    while (ReadOne()) {
    }
    return closed_;
  }
  std::vector<Frame> Received() const { return Frames(bytes_); }

 private:
  bool ReadOne() {
    if (closed_) return false;
    std::future<std::optional<std::string>> next = loop_.Start(ws_->ReadText());
    if (next.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ws_->HangUp();
      next.wait();
      return false;
    }
    std::optional<std::string> message = next.get();
    if (!message) {
      closed_ = true;
      return false;
    }
    bytes_ += *message;
    return true;
  }

  ClientLoop& loop_;
  std::shared_ptr<WsTunnel> ws_;
  std::string bytes_;
  bool switched_ = false;
  bool closed_ = false;
};

}  // namespace relaytest::h2
