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

namespace client::forwarder {

class CurlMulti {
  struct Impl;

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

  // Gives a leased handle back when the lease ends: reset and kept idle while this multi lives
  // and fewer than kMaxIdleEasy are idle, cleaned up otherwise. The handle must then be out of
  // the multi (never started, or its `done` has run); an owner that Start keeps alive cannot
  // break that, because it cannot end while its transfer runs.
  struct EasyReturn {
    std::weak_ptr<Impl> owner;
    void operator()(CURL* easy) const noexcept;
  };
  using PooledEasy = std::unique_ptr<CURL, EasyReturn>;
  static constexpr std::size_t kMaxIdleEasy = 64;

  // An easy handle with no options set: an idle one from an earlier transfer (it keeps curl's
  // buffers, so a transfer allocates no per-handle state), else a new one. Null when curl
  // cannot make one. Every option, the socket callbacks of Start included, must be set anew.
  PooledEasy TakeEasy();

  // Handles reset and waiting for the next TakeEasy.
  std::size_t IdleEasy() const noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace client::forwarder
