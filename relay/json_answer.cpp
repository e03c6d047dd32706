// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive: the
// frame's own operator new and delete are paired).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/json_answer.h"

#include <string>
#include <string_view>
#include <vector>

#include "relay/answer_writer.h"
#include "relay/headers.h"
#include "relay/visit.h"
#include "support/completion_tokens.h"
#include "support/http_text.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using support::BytePipe;
using support::kAwait;

namespace {

// The tunnel's Content-Length, when it gives exactly one usable value.
std::optional<std::uint64_t> TunnelLength(const common::Headers& headers) {
  if (!headers) return std::nullopt;
  std::vector<std::string_view> values;
  for (const auto& [name, lines] : *headers)
    if (support::EqualFold(name, "content-length") && lines) values.insert(values.end(), lines->begin(), lines->end());
  return UsableContentLength(values);
}

}  // namespace

bool JsonAnswer::Push(std::string_view bytes) {
  if (body.CurrentState() != BytePipe::State::kOpen) return false;
  if (!held.Add(bytes.size())) {
    Cut();
    return false;
  }
  return body.Push(bytes);
}

void JsonAnswer::Cut() {
  body.Cancel();
  held.Release();
  if (auto cut = std::move(onCut)) cut();
}

asio::awaitable<bool> WriteJsonAnswer(const RelayState& st, support::AnyStream& stream, JsonAnswer& answer,
                                      const Visit& visit, bool& keepAlive) {
  // However this ends, nothing more is taken for a visitor no longer written to, and the cut no
  // longer refers to the stream.
  struct Done {
    JsonAnswer& answer;
    ~Done() {
      answer.onCut = nullptr;
      if (!answer.body.Drained() || answer.body.CurrentState() != BytePipe::State::kFinished) answer.body.Cancel();
      answer.held.Release();
    }
  } done{answer};
  answer.onCut = [&stream] {
    boost::system::error_code ignored;
    stream.Socket().cancel(ignored);
  };

  AnswerHead res{static_cast<http::status>(answer.status), visit.version};
  ApplyResponseHeaders(answer.headers.get(), res.base());
  const std::optional<std::uint64_t> announced = TunnelLength(answer.headers);
  const AnswerFraming framing =
      FrameAnswer(res, visit, answer.wholeLength ? answer.wholeLength : announced, announced, keepAlive);
  if (!framing.bodyAllowed) {
    answer.body.Cancel();  // nothing of a body is passed on
    answer.held.Release();
  }
  // Bytes count in the budget until they are written.
  co_return co_await WriteAnswerBody(st, stream, res, answer.body, framing,
                                     [&answer](std::size_t n) { answer.held.Shrink(n); });
}

}  // namespace relay
