#include "redis/errors.h"

namespace redis {

const support::Error& TimedOut() {
  static const support::Error kError("no reply in time");
  return kError;
}

const support::Error& NotConnected() {
  static const support::Error kError("not connected");
  return kError;
}

const support::Error& ConnectionLost() {
  static const support::Error kError("connection lost");
  return kError;
}

const support::Error& Closed() {
  static const support::Error kError("client closed");
  return kError;
}

}  // namespace redis
