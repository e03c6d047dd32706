#include "client/inspector/server.h"

namespace client::inspector {

void startInspectorServer(boost::asio::io_context&, std::int64_t) {}

}  // namespace client::inspector
