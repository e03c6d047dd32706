#pragma once
// The JSON text of an inspector event: one compact line, members in ascending byte order of
// their keys, bodies in padded Base64, null for an absent map or body.

#include "client/inspector/channel.h"
#include "common/inspector_event.h"
#include "support/error.h"

namespace client::inspector {

// Fails only where a time cannot be written (a year outside 0 to 9999, a zone offset of a day
// or more).
support::Result<EncodedEvent> EncodeEvent(const common::InspectorEvent& event);

}  // namespace client::inspector
