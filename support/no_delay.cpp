/*
 * Sets the option through the error_code overload, so a refusal is returned, not thrown.
 */
#include "support/no_delay.h"

namespace support {

boost::system::error_code SetNoDelay(boost::asio::ip::tcp::socket& socket) noexcept {
  boost::system::error_code ec;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  return ec;
}

}  // namespace support
