#pragma once
// Looks at this process's own TCP sockets from the outside, the way strace or ss would: which
// descriptors are connected to a port, and what the kernel says their options are. For sockets a
// test cannot reach through the code that made them (a client's connection inside its object).

#include <cstdint>
#include <vector>

namespace testutil {

// The descriptors of this process's TCP sockets (IPv4 or IPv6) whose peer is loopback at `port`.
std::vector<int> SocketsConnectedTo(std::uint16_t port);

// Whether TCP_NODELAY is set on the socket `fd` (false when it cannot be read).
bool NoDelaySet(int fd);

}  // namespace testutil
