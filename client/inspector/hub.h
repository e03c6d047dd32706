#pragma once
// The process-wide inspector hub. (Placeholder interface: replaced by the real hub.)

#include "client/inspector/event.h"

namespace client::inspector {

// Encodes the event, retains it and fans it out. Never fails towards the caller; the forwarder
// calls it on a task of its own.
void publishEvent(InspectorEvent event);

}  // namespace client::inspector
