/*
 * Turns a reply kind into a fixed word; a value outside the enumeration falls past the switch to
 * "unknown".
 */
#include "redis/reply.h"

namespace redis {

const char* KindName(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kString: return "string";
    case ReplyKind::kStatus: return "status";
    case ReplyKind::kInteger: return "integer";
    case ReplyKind::kNil: return "nil";
    case ReplyKind::kArray: return "array";
    case ReplyKind::kError: return "error";
  }
  return "unknown";
}

}  // namespace redis
