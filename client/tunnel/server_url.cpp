#include "client/tunnel/server_url.h"

#include "support/format.h"

namespace client::tunnel {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; `port` stays empty when none is written.
void splitHostPort(std::string_view authority, std::string& host, std::string& port, bool& portWritten) {
  portWritten = false;
  if (startsWith(authority, "[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      host = std::string(authority);
      return;
    }
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (startsWith(rest, ":")) {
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

ServerUrl buildServerUrl(std::string_view serverAddr) {
  ServerUrl url;
  std::string_view hostPart = serverAddr;
  if (startsWith(hostPart, "wss://")) hostPart.remove_prefix(6);
  if (startsWith(hostPart, "ws://")) hostPart.remove_prefix(5);
  url.scheme = (endsWith(serverAddr, ":443") || startsWith(serverAddr, "wss://")) ? "wss" : "ws";
  url.hostPart = std::string(hostPart);
  url.text = url.scheme + "://" + url.hostPart + "/ws";

  const std::size_t slash = hostPart.find('/');
  url.authority = std::string(hostPart.substr(0, slash));
  url.target = (slash == std::string_view::npos ? std::string() : std::string(hostPart.substr(slash))) + "/ws";
  bool portWritten = false;
  splitHostPort(url.authority, url.host, url.service, portWritten);
  if (!portWritten) url.service = url.secure() ? "443" : "80";
  return url;
}

support::Error checkDialTarget(const ServerUrl& url) {
  if (url.host.empty() || url.host.find_first_of("[]/@ ") != std::string::npos)
    return support::Error("invalid host " + support::Quote(url.authority));
  const std::string& port = url.service;
  bool numeric = !port.empty() && port.size() <= 5;
  for (char c : port) numeric = numeric && c >= '0' && c <= '9';
  if (!numeric || std::stoi(port) < 1 || std::stoi(port) > 65535)
    return support::Error("invalid port " + support::Quote(":" + port) + " after host");
  return {};
}

}  // namespace client::tunnel
