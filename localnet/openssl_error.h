#pragma once
// OpenSSL's queued error reports as an error value.

#include <string_view>

#include "support/error.h"

namespace localnet {

// "step: <reasons>", draining OpenSSL's error queue of this thread so that old reports never
// leak into a later message.
support::Error OpensslError(std::string_view step);

}  // namespace localnet
