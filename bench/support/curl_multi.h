#pragma once
// libcurl's multi interface driven by the Asio loop: curl's sockets are watched by the loop's
// reactor and its timer is a steady_timer, so every transfer runs on the loop thread and no
// thread is made per transfer. The multi handle owns the connection pool, so connections are
// reused across transfers.

#include <cstddef>
#include <functional>
#include <memory>

#include <curl/curl.h>

namespace boost::asio { class io_context; }

namespace bench {

class CurlMulti {
 public:
  explicit CurlMulti(boost::asio::io_context& io);
  // Ends every transfer still running without calling its `done`, and closes the pool.
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Adds a configured easy handle. `done` runs on the loop with the transfer's result once the
  // handle is out of the multi again; `owner` (the easy handle's owner) is kept alive until then.
  // Returns false, without calling `done`, when curl refuses the handle.
  bool Start(CURL* easy, std::shared_ptr<void> owner, std::function<void(CURLcode)> done);

  // Transfers added and not yet done.
  std::size_t InFlight() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bench
