#pragma once
// One reply from Redis as a plain value, copied out of hiredis's reply before hiredis frees it.
// A Redis error reply ("-ERR ...", "-WRONGPASS ...") is a Reply of kind kError, not a failed
// command: the command reached the server and was answered.

#include <cstdint>
#include <string>
#include <vector>

namespace redis {

enum class ReplyKind { kString, kStatus, kInteger, kNil, kArray, kError };

struct Reply {
  ReplyKind kind = ReplyKind::kNil;
  std::string text;            // kString (binary-safe), kStatus, kError
  std::int64_t integer = 0;    // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsError() const { return kind == ReplyKind::kError; }
  bool IsNil() const { return kind == ReplyKind::kNil; }
};

// "string", "status", "integer", "nil", "array" or "error", for messages.
const char* KindName(ReplyKind kind);

}  // namespace redis
