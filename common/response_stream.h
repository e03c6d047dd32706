#pragma once
// A "response" message read as it arrives, piece by piece, for answers too large to hold: the
// request id first, then status and headers (small, bounded), then the body's Base64 decoded a
// piece at a time and handed on, so that neither the message nor the body is ever held whole.
//
// The reader is resumable: Feed takes any split of the text (a byte at a time included), and
// everything that straddles two pieces (a key, an escape, a group of four Base64 characters, a
// small value being captured) carries over. Keys are matched as the codec matches them: exactly,
// then without regard to ASCII case; unknown members are skipped. The streamed path wants the
// order our own client writes (request id, status, headers, body); a body before the request id
// cannot be streamed to anyone, so it is skipped and that answer fails once its id is known.
//
// What the reader tells its sink, in order, for one message:
//   OnRequestId(id)          false: nobody waits for it; the rest of the message is skipped.
//   OnHead(status, headers)  when the body starts (or the payload ends without one).
//   OnBody(bytes)...         decoded bytes, at most about what one piece carried.
//   OnEnd(whole, why)        once, after OnRequestId was accepted: whole only when the message
//                            ended as valid JSON with every byte of the body delivered.
// Any sink call that returns false ends the sink's part: no further call, the rest is skipped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/value_types.h"

namespace common {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool OnRequestId(std::string_view id) = 0;
  // `bodyNull`: the payload's body is null or absent, so no OnBody follows.
  virtual bool OnHead(std::int64_t status, Headers headers, bool bodyNull) = 0;
  virtual bool OnBody(std::string_view bytes) = 0;
  virtual void OnEnd(bool whole, std::string_view why) = 0;
};

class ResponseStream {
 public:
  // The most a headers object may take; beyond it the answer fails (the tunnel goes on).
  static constexpr std::size_t kHeadersLimit = 256 * 1024;
  // The most the request id, the type, a status or a member name may take.
  static constexpr std::size_t kSmallLimit = 4096;
  // Deepest nesting of a skipped value.
  static constexpr std::size_t kDepthLimit = 10000;

  explicit ResponseStream(ResponseSink& sink) : sink_(sink) {}
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // The next piece of the message text.
  void Feed(std::string_view piece);
  // The message ended after the last piece fed.
  void Finish();
  // The message will never end (the connection went away): an answer in progress fails.
  void Abort(std::string_view why);

  // Nothing more of this message is looked at: skipped, refused, failed or ended.
  bool Skipping() const noexcept { return step_ == Step::kSkipAll; }

 private:
  enum class Step {
    kBeforeEnvelope,  // '{' of the message
    kFirstKey,        // '"' of a key or '}' right after '{'
    kNextKey,         // '"' of a key, after ','
    kKey,             // inside a key
    kColon,
    kValueStart,      // the value of the member just named
    kValue,           // inside a value being skipped or captured
    kBody,            // inside the body's string
    kAfterValue,      // ',' or '}'
    kTrailing,        // after the message's '}': only white space
    kSkipAll,
  };
  enum class Member { kOther, kType, kPayload, kRequestId, kStatus, kHeaders, kBody };

  std::size_t StepOnce(const char* p, std::size_t n);
  std::size_t ScanKey(const char* p, std::size_t n);
  std::size_t ScanValue(const char* p, std::size_t n);
  std::size_t ScanBody(const char* p, std::size_t n);
  void StartValue(char c);
  void ValueDone();
  void CloseObject();
  Member KeyMember() const;
  bool Capture(const char* p, std::size_t n);
  // The body's Base64 characters so far: decodes every whole group of four.
  bool DecodeCarry(bool last);
  // Ends the answer in progress (if any) as failed and skips the rest.
  void FailAnswer(std::string_view why);
  void SyntaxError() { FailAnswer("the message is not valid JSON"); }
  void Skip() { step_ = Step::kSkipAll; }

  ResponseSink& sink_;
  Step step_ = Step::kBeforeEnvelope;
  bool inPayload_ = false;  // the members read are the payload's, not the envelope's

  // The key being read, raw, and whether it grew past the limit (then it matches nothing).
  std::string key_;
  bool keyEscape_ = false;
  bool keyTooLong_ = false;
  Member member_ = Member::kOther;

  // A value being skipped (capturing_ false) or captured.
  bool capturing_ = false;
  std::size_t captureLimit_ = 0;
  bool captureOverflow_ = false;
  std::string capture_;
  std::string nesting_;  // the open brackets of the value
  bool valueInString_ = false;
  bool valueEscape_ = false;
  bool valueScalar_ = false;  // a number or literal: ends at the first delimiter
  bool valueStarted_ = false;

  // What the envelope and the payload said so far.
  bool isResponse_ = false;
  bool payloadSeen_ = false;
  bool idSeen_ = false;
  bool accepted_ = false;  // the sink took the id; OnEnd is owed
  bool headSent_ = false;
  bool bodySeen_ = false;
  std::string failure_;  // why the answer fails once its id is known
  std::int64_t status_ = 0;
  Headers headers_;

  // Inside the body string.
  bool bodyEscape_ = false;
  std::string unicode_;  // the hex digits of a \u escape so far
  bool inUnicode_ = false;
  std::string carry_;    // Base64 characters not yet decoded
  bool padded_ = false;  // a group ended with '=': nothing may follow
  std::string decoded_;
};

}  // namespace common
