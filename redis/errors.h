#pragma once
// The failures of a command a caller may want to tell apart, as sentinel errors: every error the
// client returns for them wraps one of these, so `error.Is(redis::TimedOut())` holds whatever
// context was added around it.

#include "support/error.h"

namespace redis {

// The reply did not arrive within the command's deadline (a reply that comes later is dropped).
const support::Error& TimedOut();
// There was no usable connection when the command was made: it was not sent.
const support::Error& NotConnected();
// The connection broke after the command was sent; whether it ran is unknown.
const support::Error& ConnectionLost();
// The client was closed or destroyed before the reply came.
const support::Error& Closed();

}  // namespace redis
