#include "client/inspector/hub.h"

namespace client::inspector {

void publishEvent(InspectorEvent) {}

}  // namespace client::inspector
