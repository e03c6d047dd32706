// Placeholder until the local HTTPS server lands.
#include "client/modes.h"

namespace client {

boost::asio::awaitable<support::Error> runLocalServer(LocalConfig) {
  co_return support::Error("local HTTPS mode is not available yet");
}

}  // namespace client
