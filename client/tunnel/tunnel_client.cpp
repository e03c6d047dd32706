// Placeholder until the tunnel client lands.
#include "client/tunnel/tunnel_client.h"

#include <unistd.h>

#include "support/output.h"

namespace client::tunnel {

boost::asio::awaitable<void> runTunnelClient(TunnelConfig) {
  support::WriteStderr("Error: tunnel mode is not available yet.\n");
  _exit(1);
  co_return;
}

}  // namespace client::tunnel
