// Placeholder until the local HTTPS server lands.
#include "client/local/local_server.h"

namespace client::local {

boost::asio::awaitable<support::Error> runLocalServer(LocalConfig) {
  co_return support::Error("local HTTPS mode is not available yet");
}

}  // namespace client::local
