/*
 * Turns the relay address as typed into the parts a dial needs, and judges them in a separate
 * step. BuildServerUrl picks the scheme and cuts out authority, target, host and port without
 * rejecting anything; malformed input stays in those fields for CheckDialTarget, which has to run
 * before they are dialled.
 */
#include "client/tunnel/server_url.h"

#include "support/format.h"

namespace client::tunnel {

namespace {

// Splits "host", "host:port", "[v6]" or "[v6]:port"; `port` stays empty when none is written.
void SplitHostPort(std::string_view authority, std::string& host, std::string& port, bool& portWritten) {
  portWritten = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      // The bracket kept in host makes CheckDialTarget refuse it.
      host = std::string(authority);
      return;
    }
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(':')) {
      // Set even when nothing follows the colon: "[::1]:" gets no default port and is refused for
      // its empty one.
      portWritten = true;
      port = std::string(rest.substr(1));
    } else if (!rest.empty()) {
      host = std::string(authority);  // junk after the bracket: left for checkDialTarget to refuse
    }
    return;
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    return;
  }
  host = std::string(authority.substr(0, colon));
  port = std::string(authority.substr(colon + 1));
  portWritten = true;
}

}  // namespace

ServerUrl BuildServerUrl(std::string_view serverAddr) {
  ServerUrl url;
  std::string_view hostPart = serverAddr;
  if (hostPart.starts_with("wss://")) hostPart.remove_prefix(6);
  if (hostPart.starts_with("ws://")) hostPart.remove_prefix(5);
  url.scheme = (serverAddr.ends_with(":443") || serverAddr.starts_with("wss://")) ? "wss" : "ws";
  url.hostPart = std::string(hostPart);
  url.text = url.scheme + "://" + url.hostPart + "/ws";

  const std::size_t slash = hostPart.find('/');
  url.authority = std::string(hostPart.substr(0, slash));
  // For example, "host:8080/base" gives the authority "host:8080" and the target "/base/ws".
  url.target = (slash == std::string_view::npos ? std::string() : std::string(hostPart.substr(slash))) + "/ws";
  bool portWritten = false;
  SplitHostPort(url.authority, url.host, url.service, portWritten);
  if (!portWritten) url.service = url.Secure() ? "443" : "80";
  return url;
}

support::Error CheckDialTarget(const ServerUrl& url) {
  if (url.host.empty() || url.host.find_first_of("[]/@ ") != std::string::npos)
    return support::Error("invalid host " + support::Quote(url.authority));
  const std::string& port = url.service;
  // The limit of five characters keeps std::stoi from overflowing, and the short-circuit below
  // calls it for digits only; "99999" gets that far and fails the upper bound.
  bool numeric = !port.empty() && port.size() <= 5;
  for (char c : port) numeric = numeric && c >= '0' && c <= '9';
  if (!numeric || std::stoi(port) < 1 || std::stoi(port) > 65535)
    return support::Error("invalid port " + support::Quote(":" + port) + " after host");
  return {};
}

}  // namespace client::tunnel
