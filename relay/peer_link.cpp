/*
 * Writes and checks the opening line of a link between relays, and carries a visitor's connection
 * over it. PeerProof derives the proof that PeerPreamble puts on the line and that
 * ReadPeerPreamble compares on the receiving side. PassConnection connects, sends the line, the
 * head and the bytes already buffered in that order, then runs two Copy loops, one each way, until
 * both have ended. The errors it returns all come from before the copying, while the visitor has
 * been sent nothing.
 */
#include "relay/peer_link.h"

#include <array>
#include <cctype>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "support/completion_tokens.h"
#include "support/no_delay.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using support::kAwait;
constexpr std::string_view kMagic = "PONTIVEX-PEER ";
// Both ends must use this exact text: changing it changes the proof even under the same secret,
// and relays with different texts refuse each other.
constexpr std::string_view kProofText = "pontivex-relay peer link 1";
constexpr std::size_t kCopyBuffer = 64 * 1024;

std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// Checks characters and length only; text that passes need not parse as an address.
bool PlausibleAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
  return true;
}

// Copies `from` into `to` until `from` ends or `to` fails; then runs `ended`.
template <class From, class To, class Ended>
asio::awaitable<void> Copy(From& from, To& to, Ended ended) {
  std::vector<char> chunk(kCopyBuffer);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(chunk), kAwait);
    // Bytes that arrive together with an error are still passed on before the loop stops.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kAwait);
      if (wec) break;
    }
    if (rec) break;
  }
  ended();
}

}  // namespace

std::string PeerProof(std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(kProofText.data()), kProofText.size(), mac.data(), &size);
  // SHA-256 gives 32 bytes, so the proof is 64 characters, in lower case on both sides because it
  // is compared byte by byte.
  return Hex(mac.data(), size);
}

// With a 64-character proof the longest line ReadPeerPreamble accepts is 14 + 64 + 1 + 64 + 1 + 5
// = 149 bytes, under kPeerPreambleLimit.
std::string PeerPreamble(std::string_view proof, std::string_view visitorIp, std::string_view scheme) {
  std::string line(kMagic);
  line.append(proof).append(" ").append(visitorIp).append(" ").append(scheme).append("\r\n");
  return line;
}

std::optional<PeerVisitor> ReadPeerPreamble(std::string_view line, std::string_view proof) {
  if (!line.starts_with(kMagic)) return std::nullopt;
  line.remove_prefix(kMagic.size());
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view given = line.substr(0, first);
  // Sizes go first because CRYPTO_memcmp reads the same count from both sides. Without the empty
  // check, an empty expected proof would match a line whose proof field is empty.
  if (given.size() != proof.size() || proof.empty() || CRYPTO_memcmp(given.data(), proof.data(), proof.size()) != 0)
    return std::nullopt;
  line.remove_prefix(first + 1);
  const std::size_t second = line.find(' ');
  if (second == std::string_view::npos) return std::nullopt;
  // The scheme takes everything after the second space, so an extra field or a leftover CR makes
  // it differ from both accepted names.
  PeerVisitor visitor{std::string(line.substr(0, second)), std::string(line.substr(second + 1))};
  if (!PlausibleAddress(visitor.remoteIp) || (visitor.scheme != "http" && visitor.scheme != "https"))
    return std::nullopt;
  return visitor;
}

asio::awaitable<support::Error> PassConnection(support::AnyStream& visitor, beast::flat_buffer& buffer,
                                               std::string nodeAddress, std::string preamble, std::string head,
                                               std::chrono::milliseconds connectTimeout) {
  const auto executor = co_await asio::this_coro::executor;
  // The last colon, since a bracketed IPv6 host has colons of its own; the brackets come off below
  // because make_address does not take them.
  const std::size_t colon = nodeAddress.rfind(':');
  if (colon == std::string::npos) co_return support::Error("relay " + nodeAddress + ": no port");
  std::string host = nodeAddress.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::tcp_stream holder(executor);
  holder.expires_after(connectTimeout);
  beast::error_code literal;
  const asio::ip::address address = asio::ip::make_address(host, literal);
  if (!literal) {
    // An address as it stands: no trip through the resolver's thread for every connection.
    unsigned long port = 0;
    const std::string portText = nodeAddress.substr(colon + 1);
    // The checks run left to right, so stoul sees one to five digits and cannot throw; 70000 gets
    // that far and fails the range test.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(portText)) > 65535)
      co_return support::Error("relay " + nodeAddress + ": invalid port");
    const tcp::endpoint to(address, static_cast<std::uint16_t>(port));
    auto [cec] = co_await holder.async_connect(to, kAwait);
    if (cec) co_return support::Error("relay " + nodeAddress + ": " + cec.message());
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, nodeAddress.substr(colon + 1), kAwait);
    if (rec) co_return support::Error("relay " + nodeAddress + ": " + rec.message());
    auto [cec, ep] = co_await holder.async_connect(results, kAwait);
    if (cec) co_return support::Error("relay " + nodeAddress + ": " + cec.message());
  }
  // The deadline would otherwise also apply to the reads and writes below and cut off a long-lived
  // connection.
  holder.expires_never();
  (void)support::SetNoDelay(holder.socket());

  const std::array<asio::const_buffer, 3> opening{asio::buffer(preamble), asio::buffer(head), buffer.data()};
  auto [wec, wn] = co_await asio::async_write(holder, opening, kAwait);
  if (wec) co_return support::Error("relay " + nodeAddress + ": " + wec.message());
  // Consumed only now, because `opening` points into this buffer's memory until the write is done.
  buffer.consume(buffer.size());

  visitor.ExpiresNever();
  using namespace asio::experimental::awaitable_operators;
  // The holder's end ends the visitor's connection: the holder has said all it will (its answers
  // frame themselves, and it closes only after the last). The visitor's end only ends what goes
  // to the holder, which may still be answering.
  co_await (Copy(holder, visitor, [&visitor] { visitor.Close(); }) && Copy(visitor, holder, [&holder] {
              // Closing just the sending side lets the holder see the end of the visitor's bytes
              // while its answer still flows back.
              beast::error_code ec;
              holder.socket().shutdown(tcp::socket::shutdown_send, ec);
            }));
  // A broken copy is not reported as an error, since part of an answer may already have reached
  // the visitor.
  co_return support::Error();
}

}  // namespace relay
