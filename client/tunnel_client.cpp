// Placeholder until the tunnel client lands.
#include "client/modes.h"

#include <unistd.h>

#include "support/output.h"

namespace client {

boost::asio::awaitable<void> runTunnelClient(TunnelConfig) {
  support::WriteStderr("Error: tunnel mode is not available yet.\n");
  _exit(1);
  co_return;
}

}  // namespace client
