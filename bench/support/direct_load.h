#pragma once
// The "direct" side of a comparison: GETs sent straight to an upstream through libcurl's multi
// interface on an Asio loop, with a fixed number in flight.

#include <cstddef>
#include <string>

namespace benchmark { class State; }
namespace boost::asio { class io_context; }
namespace bench { class CurlMulti; }

namespace bench {

// Sends `total` GETs of url with `inFlight` outstanding on `io` (run here until all are done);
// returns how many did not come back as 200 with `expectBytes` of body.
int GetDirect(boost::asio::io_context& io, bench::CurlMulti& multi, const std::string& url, int total,
              int inFlight, std::size_t expectBytes);

// The baseline benchmark body: a fresh upstream answering `bodyBytes`, hit with batches of
// `perIteration` GETs, `inFlight` outstanding, from this thread pinned to CPU 0. Reports items
// per second and this thread's CPU time per request ("client_cpu_us_per_req").
void RunDirectGets(benchmark::State& state, int perIteration, int inFlight, std::size_t bodyBytes);

}  // namespace bench
