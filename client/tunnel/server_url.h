#pragma once
// The relay's WebSocket address as the client dials it, built from -server as written.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace client::tunnel {

struct ServerUrl {
  std::string scheme;    // "ws" or "wss"
  std::string hostPart;  // the address without its "ws://" / "wss://" prefix, port kept as written
  std::string text;      // scheme "://" hostPart "/ws", as shown in the "Connecting" line

  // What the dialler needs. Empty when the address does not parse (see checkDialTarget).
  std::string authority;  // hostPart up to its first "/": the Host header of the upgrade
  std::string host;       // the authority without port (and without IPv6 brackets): DNS, SNI, verification
  std::string service;    // the port to dial, the scheme's default when none is written
  std::string target;     // the upgrade's request target: "/ws" behind whatever path hostPart carries
  bool Secure() const { return scheme == "wss"; }
};

// Never fails: the URL text is always made. Whether it can be dialled is checkDialTarget's concern.
ServerUrl BuildServerUrl(std::string_view serverAddr);

// Checks the parts buildServerUrl split out; an address with an empty host or a port that is not
// a number from 1 to 65535 cannot be dialled.
support::Error CheckDialTarget(const ServerUrl& url);

}  // namespace client::tunnel
