/*
 * Reads a response message with a resumable state machine and reports each part to the sink as
 * soon as it is known. Feed gives characters to StepOnce, which takes punctuation itself or passes
 * the run to ScanKey, ScanValue or ScanBody, as step_ says. Small values are captured and
 * interpreted in ValueDone; the body goes through carry_ to DecodeCarry in groups of four. OnHead,
 * OnBody and OnEnd depend on accepted_, which is cleared when the sink declines or is told the
 * end. Feed calls come first, then Finish or Abort.
 */
#include "common/response_stream.h"

#include <charconv>

#include "common/base64.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/messages.h"
#include "support/http_text.h"

namespace common {
namespace {

using detail::JsonKind;
using detail::JsonReader;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a number or literal may be made of; the grammar itself is checked where one is read.
bool IsScalarChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

// Whether every escape of a string's raw text is complete and known, as DecodeStringContent
// needs.
bool ValidEscapes(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (++i >= raw.size()) return false;
    const char kind = raw[i];
    if (kind == 'u') {
      if (i + 4 >= raw.size()) return false;
      for (std::size_t k = 1; k <= 4; ++k)
        if (!IsHex(raw[i + k])) return false;
      i += 4;
    } else if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A captured string value, or nothing when it is no string (null included).
bool ReadCapturedString(std::string_view text, std::string& out) {
  JsonReader r(text);
  if (r.Peek() != JsonKind::kString) return false;
  return r.ReadString(out) && r.Finish();
}

}  // namespace

void ResponseStream::Feed(std::string_view piece) {
  const char* p = piece.data();
  std::size_t n = piece.size();
  while (n > 0 && step_ != Step::kSkipAll) {
    // A step may consume nothing, but then it has changed step_ (a number ended by a delimiter at
    // the start of this piece, for one), so the loop still moves forward.
    const std::size_t used = StepOnce(p, n);
    p += used;
    n -= used;
  }
}

void ResponseStream::Finish() {
  if (step_ == Step::kSkipAll) return;
  // Only in this step is the message's closing brace known to have been read, so this is the one
  // place that reports a whole answer. Ending earlier is a failure, even right after a complete
  // value.
  if (step_ == Step::kTrailing) {
    if (accepted_) {
      accepted_ = false;
      sink_.OnEnd(true, {});
    }
    Skip();
    return;
  }
  FailAnswer("the message ended early");
}

void ResponseStream::Abort(std::string_view why) { FailAnswer(why); }

void ResponseStream::FailAnswer(std::string_view why) {
  if (accepted_) {
    // Cleared before the call, so that a later Abort, or one made from inside OnEnd, cannot report
    // the end twice.
    accepted_ = false;
    sink_.OnEnd(false, why);
  }
  Skip();
}

std::size_t ResponseStream::StepOnce(const char* p, std::size_t n) {
  // These steps go first because white space inside a key, a value or the body must reach its
  // scanner; the steps below may skip it between tokens.
  switch (step_) {
    case Step::kValue:
      return ScanValue(p, n);
    case Step::kBody:
      return ScanBody(p, n);
    case Step::kKey:
      return ScanKey(p, n);
    case Step::kSkipAll:
      return n;
    default:
      break;
  }
  const char c = *p;
  if (IsSpace(c)) {
    std::size_t i = 1;
    while (i < n && IsSpace(p[i])) ++i;
    return i;
  }
  switch (step_) {
    case Step::kBeforeEnvelope:
      if (c != '{') {
        SyntaxError();
        return 1;
      }
      step_ = Step::kFirstKey;
      return 1;
    case Step::kFirstKey:
      if (c == '}') {
        CloseObject();
        return 1;
      }
      [[fallthrough]];
    case Step::kNextKey:
      if (c != '"') {
        SyntaxError();
        return 1;
      }
      key_.clear();
      keyEscape_ = false;
      keyTooLong_ = false;
      step_ = Step::kKey;
      return 1;
    case Step::kColon:
      if (c != ':') {
        SyntaxError();
        return 1;
      }
      step_ = Step::kValueStart;
      return 1;
    case Step::kValueStart:
      StartValue(c);
      // The body's quote and the payload's brace are taken here; any other value reads its
      // first character itself.
      return step_ == Step::kValue ? 0 : 1;
    case Step::kAfterValue:
      if (c == ',') {
        step_ = Step::kNextKey;
        return 1;
      }
      if (c == '}') {
        CloseObject();
        return 1;
      }
      SyntaxError();
      return 1;
    default:  // kTrailing: only white space may follow the message
      SyntaxError();
      return 1;
  }
}

std::size_t ResponseStream::ScanKey(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i < n; ++i) {
    const char c = p[i];
    // An escaped character is taken blindly, so an escaped quote does not end the key. key_ keeps
    // the backslashes, and KeyMember decodes them once the key is complete.
    if (keyEscape_) {
      keyEscape_ = false;
    } else if (c == '"') {
      member_ = KeyMember();
      step_ = Step::kColon;
      return i + 1;
    } else if (c == '\\') {
      keyEscape_ = true;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      SyntaxError();
      return i + 1;
    }
    if (key_.size() < kSmallLimit) key_.push_back(c);
    else keyTooLong_ = true;
  }
  return i;
}

ResponseStream::Member ResponseStream::KeyMember() const {
  // ValidEscapes must pass before DecodeStringContent runs. A key with a bad escape is treated as
  // unknown and does not fail the message.
  if (keyTooLong_ || !ValidEscapes(key_)) return Member::kOther;
  std::string decoded;
  std::string_view key = key_;
  if (key_.find('\\') != std::string::npos) {
    detail::DecodeStringContent(key_, decoded);
    key = decoded;
  }
  struct Name {
    std::string_view text;
    Member member;
  };
  static constexpr Name kEnvelope[] = {{"type", Member::kType}, {"payload", Member::kPayload}};
  static constexpr Name kPayload[] = {{"request_id", Member::kRequestId},
                                      {"status_code", Member::kStatus},
                                      {"headers", Member::kHeaders},
                                      {"body", Member::kBody}};
  const auto match = [&](const auto& names) {
    for (const Name& name : names)
      if (key == name.text) return name.member;
    for (const Name& name : names)
      if (support::EqualFold(key, name.text)) return name.member;
    return Member::kOther;
  };
  return inPayload_ ? match(kPayload) : match(kEnvelope);
}

void ResponseStream::StartValue(char c) {
  const auto skipValue = [&](bool capture, std::size_t limit) {
    capturing_ = capture;
    captureLimit_ = limit;
    captureOverflow_ = false;
    capture_.clear();
    nesting_.clear();
    valueInString_ = valueEscape_ = valueScalar_ = valueStarted_ = false;
    step_ = Step::kValue;
  };
  switch (member_) {
    case Member::kType:
      skipValue(true, kSmallLimit);
      return;
    case Member::kPayload:
      // The payload is entered only once, and only after the type has been read as a response. A
      // payload that comes before the type is skipped like an ordinary value, and no request id is
      // reported from it.
      if (c == '{' && isResponse_ && !payloadSeen_) {
        payloadSeen_ = true;
        inPayload_ = true;
        step_ = Step::kFirstKey;
        return;
      }
      skipValue(false, 0);
      return;
    case Member::kRequestId:
      skipValue(!idSeen_, kSmallLimit);
      return;
    case Member::kStatus:
      // A repeated status or headers member replaces the earlier one until OnHead has gone out;
      // after that it is skipped, since the sink already has its head.
      skipValue(!headSent_, kSmallLimit);
      return;
    case Member::kHeaders:
      skipValue(!headSent_, kHeadersLimit);
      return;
    case Member::kBody:
      if (bodySeen_) {
        skipValue(false, 0);
        return;
      }
      bodySeen_ = true;
      if (c == '"' && accepted_) {
        bodyEscape_ = inUnicode_ = padded_ = false;
        carry_.clear();
        step_ = Step::kBody;
        headSent_ = true;
        if (!sink_.OnHead(status_, headers_, false)) {
          accepted_ = false;
          Skip();
        }
        return;
      }
      if (c == '"') {
        // Nobody to stream it to yet: skipped, and the answer it belongs to fails.
        if (failure_.empty()) failure_ = "the body came before the request id";
        skipValue(false, 0);
        return;
      }
      skipValue(true, kSmallLimit);  // null, or what makes the answer fail
      return;
    case Member::kOther:
      skipValue(false, 0);
      return;
  }
}

bool ResponseStream::Capture(const char* p, std::size_t n) {
  if (!capturing_ || captureOverflow_) return !captureOverflow_;
  // A value of exactly the limit still fits. Past it the gathered text is dropped and the flag
  // stays set until the next value starts, so that scanning can find the value's end without
  // holding it and ValueDone sees the overflow.
  if (capture_.size() + n > captureLimit_) {
    captureOverflow_ = true;
    capture_.clear();
    capture_.shrink_to_fit();
    return false;
  }
  capture_.append(p, n);
  return true;
}

std::size_t ResponseStream::ScanValue(const char* p, std::size_t n) {
  std::size_t i = 0;
  bool done = false;
  // The first character decides how the end is found: by the matching quote, by the bracket that
  // empties nesting_, or by a delimiter. A comma or closing bracket here, as in {"a":}, is a
  // syntax error.
  if (!valueStarted_) {
    valueStarted_ = true;
    const char c = p[0];
    if (c == '"') {
      valueInString_ = true;
      i = 1;
    } else if (c == '{' || c == '[') {
      nesting_.push_back(c);
      i = 1;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      valueScalar_ = true;
    } else {
      SyntaxError();
      return 1;
    }
  }
  while (i < n && !done) {
    if (valueScalar_) {
      while (i < n && IsScalarChar(p[i])) ++i;
      // Reaching the end of the piece does not end a number: 20 may be followed by 0 in the next
      // piece, and together they are captured as 200.
      if (i < n) done = true;  // the delimiter is the next step's
      break;
    }
    if (valueInString_) {
      if (valueEscape_) {
        valueEscape_ = false;
        ++i;
        continue;
      }
      i += detail::ScanStringSkip(p + i, n - i);
      if (i >= n) break;
      const char c = p[i++];
      if (c == '"') {
        valueInString_ = false;
        done = nesting_.empty();
      } else if (c == '\\') {
        valueEscape_ = true;
      } else {
        SyntaxError();
        return i;
      }
      continue;
    }
    const char c = p[i++];
    if (c == '"') {
      valueInString_ = true;
    } else if (c == '{' || c == '[') {
      if (nesting_.size() >= kDepthLimit) {
        SyntaxError();
        return i;
      }
      nesting_.push_back(c);
    } else if (c == '}' || c == ']') {
      if (nesting_.empty() || nesting_.back() != (c == '}' ? '{' : '[')) {
        SyntaxError();
        return i;
      }
      nesting_.pop_back();
      done = nesting_.empty();
    } else if (c == ',' || c == ':' || IsSpace(c) || IsScalarChar(c)) {
      // Within brackets: the grammar of skipped values is not checked further.
    } else {
      SyntaxError();
      return i;
    }
  }
  Capture(p, i);
  if (done) ValueDone();
  return i;
}

void ResponseStream::ValueDone() {
  // Set first, because the cases below may call Skip or FailAnswer, and the step those set must
  // stand.
  step_ = Step::kAfterValue;
  if (!capturing_) return;
  const bool overflow = captureOverflow_;
  capturing_ = false;
  const std::string text = std::move(capture_);
  capture_.clear();
  switch (member_) {
    case Member::kType: {
      std::string type;
      isResponse_ = !overflow && ReadCapturedString(text, type) && type == kTypeResponse;
      // Anything else is no answer: nothing in it concerns a waiting request.
      if (!isResponse_) Skip();
      return;
    }
    case Member::kRequestId: {
      idSeen_ = true;
      std::string id;
      // Without a usable id accepted_ stays false: the rest is still parsed, but the sink hears
      // nothing. idSeen_ is already set, so a later id is not tried.
      if (overflow || !ReadCapturedString(text, id)) return;  // an answer to nothing known
      accepted_ = sink_.OnRequestId(id);
      if (!accepted_) Skip();
      else if (!failure_.empty()) FailAnswer(failure_);
      return;
    }
    case Member::kStatus: {
      status_ = 0;  // anything but a whole number is an invalid status
      JsonReader r(text);
      std::string_view number;
      if (!overflow && r.Peek() == JsonKind::kNumber && r.ReadNumber(number) && r.Finish()) {
        std::int64_t value = 0;
        const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
        // The number must be consumed to its last character: 200 gives 200, while 2e2 or 200.5
        // stops early and leaves status_ at 0.
        if (result.ec == std::errc() && result.ptr == number.data() + number.size()) status_ = value;
      }
      return;
    }
    case Member::kHeaders: {
      ResponsePayload parsed;
      if (overflow || DecodePayload("{\"headers\":" + text + "}", parsed)) {
        if (failure_.empty()) failure_ = overflow ? "the headers are too large" : "the headers are not valid";
        if (accepted_) FailAnswer(failure_);
        return;
      }
      headers_ = std::move(parsed.headers);
      return;
    }
    case Member::kBody: {
      JsonReader r(text);
      if (!overflow && r.Peek() == JsonKind::kNull && r.ReadNull() && r.Finish()) {
        // Without an accepted id the head is not sent and headSent_ stays false, so that
        // CloseObject can send it if the id follows later in the payload.
        if (accepted_ && !headSent_) {
          headSent_ = true;
          if (!sink_.OnHead(status_, headers_, true)) {
            accepted_ = false;
            Skip();
          }
        }
        return;
      }
      if (failure_.empty()) failure_ = "the body is not a string";
      if (accepted_) FailAnswer(failure_);
      return;
    }
    default:
      return;
  }
}

void ResponseStream::CloseObject() {
  if (!inPayload_) {
    step_ = Step::kTrailing;
    return;
  }
  inPayload_ = false;
  step_ = Step::kAfterValue;
  // A payload without a body member answers with none.
  if (accepted_ && !headSent_) {
    headSent_ = true;
    if (!sink_.OnHead(status_, headers_, true)) {
      accepted_ = false;
      Skip();
    }
  }
}

std::size_t ResponseStream::ScanBody(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (inUnicode_) {
      const char c = p[i++];
      if (!IsHex(c)) {
        SyntaxError();
        return i;
      }
      unicode_.push_back(c);
      if (unicode_.size() < 4) continue;
      inUnicode_ = false;
      const unsigned long code = std::stoul(unicode_, nullptr, 16);
      if (code == '\n' || code == '\r') continue;  // line breaks in Base64 are skipped
      if (code >= 0x80) {
        FailAnswer("the body is not valid Base64");
        return i;
      }
      carry_.push_back(static_cast<char>(code));
      continue;
    }
    if (bodyEscape_) {
      bodyEscape_ = false;
      const char c = p[i++];
      switch (c) {
        // Of the short escapes only this one yields a Base64 character; n and r are dropped as
        // line breaks, and the other known ones are valid JSON but cannot be Base64.
        case '/':
          carry_.push_back('/');
          break;
        case 'n':
        case 'r':
          break;
        case 'u':
          inUnicode_ = true;
          unicode_.clear();
          break;
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 't':
          FailAnswer("the body is not valid Base64");
          return i;
        default:
          SyntaxError();
          return i;
      }
      continue;
    }
    const std::size_t run = detail::ScanStringSkip(p + i, n - i);
    carry_.append(p + i, run);
    i += run;
    if (i >= n) break;
    const char c = p[i++];
    if (c == '"') {
      if (DecodeCarry(true)) step_ = Step::kAfterValue;
      return i;
    }
    if (c == '\\') {
      bodyEscape_ = true;
      continue;
    }
    SyntaxError();
    return i;
  }
  DecodeCarry(false);
  return i;
}

bool ResponseStream::DecodeCarry(bool last) {
  // With 10 characters in carry_, 8 are decoded and 2 wait for the next piece; at the closing
  // quote the whole remainder goes to the decoder.
  const std::size_t whole = last ? carry_.size() : carry_.size() / 4 * 4;
  // Nothing to decode counts as success: an empty body gets no OnBody call, and the index whole -
  // 1 below stays in range.
  if (whole == 0) return true;
  std::size_t bad = 0;
  // Padding ends the Base64: a group after it is an error, as in the text decoded whole.
  if (padded_ || !detail::DecodeBase64(std::string_view(carry_).substr(0, whole), decoded_, bad)) {
    FailAnswer("the body is not valid Base64");
    return false;
  }
  padded_ = carry_[whole - 1] == '=';
  carry_.erase(0, whole);
  if (!decoded_.empty() && !sink_.OnBody(decoded_)) {
    accepted_ = false;
    Skip();
    return false;
  }
  return true;
}

}  // namespace common
