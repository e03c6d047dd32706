#pragma once
// One answer of the JSON protocol on its way from the tunnel's reader to its visitor: the status
// and headers, then the body as the reader decodes it, never held whole. The reader pushes
// without waiting (a slow visitor must not stall the tunnel's other answers); what the visitor
// has not taken yet is counted in the relay's memory budget, and an answer that wants more than
// the budget gives is cut: its visitor's connection ends, the rest of its message is skipped,
// and everyone else goes on.
//
// Lives on the tunnel's loop: the reader and the exchange writing to the visitor both run there.

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/value_types.h"
#include "relay/memory_budget.h"
#include "support/any_stream.h"
#include "support/byte_pipe.h"

namespace relay {

// The tunnel (which makes answers) sits below the sessions (which write them): only names here.
struct RelayState;
struct Visit;

struct JsonAnswer {
  JsonAnswer(const boost::asio::any_io_executor& executor, MemoryBudget::Reservation reservation)
      : body(executor), held(std::move(reservation)) {}

  std::int64_t status = 0;
  common::Headers headers;
  // The body was read whole before the head went out (a small message): its length is known.
  std::optional<std::uint64_t> wholeLength;
  // Decoded bytes; finished when the message ended whole, aborted when it failed, cancelled
  // when the visitor is gone or the answer was cut.
  support::BytePipe body;
  // Bytes pushed and not yet written to the visitor.
  MemoryBudget::Reservation held;
  // Set by the writer while it writes: stops a write in progress when the answer is cut.
  std::function<void()> onCut;

  // For the reader: adds decoded bytes; false when they cannot be taken (visitor gone, or the
  // budget refused them, which cuts the answer).
  bool Push(std::string_view bytes);
  // Ends the answer: the visitor's connection ends without a complete-looking answer.
  void Cut();
};

// Writes the answer to the visitor as it arrives: a usable Content-Length when the tunnel gave
// one (a body that ends short or runs long is cut), chunked otherwise on HTTP/1.1, the end of the
// connection on HTTP/1.0. The status must be 200-599. Returns whether it was written whole;
// `keepAlive` says whether the connection may carry another request afterwards.
boost::asio::awaitable<bool> WriteJsonAnswer(const RelayState& st, support::AnyStream& stream, JsonAnswer& answer,
                                             const Visit& visit, bool& keepAlive);

}  // namespace relay
