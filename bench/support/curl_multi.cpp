#include "bench/support/curl_multi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bench {

namespace asio = boost::asio;

namespace {

// One socket curl asked us to watch. Handlers hold it by shared_ptr and check `removed` first,
// because curl may drop the socket (and reuse its number) while a wait is still queued.
struct SocketWatch {
  explicit SocketWatch(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;  // never owns the fd: curl closes it
  int fd = -1;
  int wanted = 0;        // CURL_POLL_IN / CURL_POLL_OUT bits; 0 while the connection idles
  bool readArmed = false;
  bool writeArmed = false;
  bool removed = false;
  // Made by OnOpenSocket, so curl closes it through OnCloseSocket and never behind our back.
  // Only such a watch outlives CURL_POLL_REMOVE: its registration stays while the connection
  // waits in the pool, and is dropped just before the number is freed.
  bool closeReported = false;
};

struct Transfer {
  std::shared_ptr<void> owner;
  std::function<void(CURLcode)> done;
};

}  // namespace

struct CurlMulti::Impl : std::enable_shared_from_this<CurlMulti::Impl> {
  explicit Impl(asio::io_context& context) : io(context), timer(context) {}

  asio::io_context& io;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<int, std::shared_ptr<SocketWatch>> sockets;
  std::unordered_map<CURL*, Transfer> transfers;
  bool shuttingDown = false;
  // Curl's timer: when it wants socket_action(TIMEOUT), and the wait armed for it.
  std::optional<std::chrono::steady_clock::time_point> due;
  bool timerArmed = false;
  std::chrono::steady_clock::time_point armedFor;
  std::uint64_t timerGeneration = 0;
  bool runNowPosted = false;

  void Init() {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Without a fixed size the pool shrinks to four per transfer in flight, closing connections
    // as soon as a burst ends; keep up to this many idle connections instead.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
  }

  void Shutdown() {
    shuttingDown = true;
    timer.cancel();
    for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
    // Callbacks of pooled connections still reach this object while the multi closes them.
    curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [fd, watch] : sockets) Forget(*watch);
    sockets.clear();
    // The owners free their easy handles; done callbacks are dropped unrun.
    transfers.clear();
  }

  static void Forget(SocketWatch& watch) {
    watch.removed = true;
    watch.wanted = 0;
    boost::system::error_code ignored;
    watch.descriptor.cancel(ignored);
    (void)watch.descriptor.release();
  }

  // CURLMOPT_SOCKETFUNCTION: curl says which directions of a socket it waits for.
  // A pooled connection gets CURL_POLL_REMOVE when its transfer ends and IN/OUT again when the
  // next transfer reuses it; keeping its registration between the two saves the epoll
  // add/delete and the switch to non-blocking mode on every exchange.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(fd);
      if (it == self->sockets.end()) return 0;
      if (it->second->closeReported) {
        // Waits still queued stay: they find nothing wanted, or serve the next transfer.
        it->second->wanted = 0;
      } else {
        // Curl may close this one (a resolver's socket pair) without telling us again.
        self->Remove(fd);
      }
      return 0;
    }
    auto& watch = self->sockets[fd];
    if (!watch) {
      watch = std::make_shared<SocketWatch>(self->io);
      watch->fd = fd;
    }
    if (!watch->descriptor.is_open()) {
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) {
        // Leaves the transfer to its time-out rather than watching a socket we cannot register.
        self->sockets.erase(fd);
        return 0;
      }
    }
    watch->wanted = what;
    self->Arm(watch);
    return 0;
  }

  void Remove(int fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    Forget(*it->second);
    sockets.erase(it);
  }

  // CURLOPT_OPENSOCKETFUNCTION: the socket curl would make itself, noted as one whose close we
  // hear about. Set on every easy handle together with OnCloseSocket, and curl keeps both with
  // the connection, so every socket made here is closed through OnCloseSocket.
  static curl_socket_t OnOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(clientp);
    const int fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd < 0 || purpose != CURLSOCKTYPE_IPCXN) return fd;
    // A number still present here was closed without word; its watch must not meet the new socket.
    self->Remove(fd);
    auto watch = std::make_shared<SocketWatch>(self->io);
    watch->fd = fd;
    watch->closeReported = true;
    self->sockets.emplace(fd, std::move(watch));
    return fd;
  }

  // CURLOPT_CLOSESOCKETFUNCTION: stop watching before the number can be handed out again. Also
  // called for pooled connections inside curl_multi_cleanup.
  static int OnCloseSocket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    self->Remove(fd);
    return ::close(fd);
  }

  // CURLMOPT_TIMERFUNCTION: curl wants socket_action(TIMEOUT) after timeoutMs (-1: never).
  // Curl moves its deadline on almost every call, mostly later; re-arming the steady_timer each
  // time costs a system call, so a wait already armed for an earlier moment is kept, and when it
  // fires early it simply re-arms for the current deadline. "Now" goes through post, not the timer.
  static int OnTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (self->shuttingDown) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (timeoutMs < 0) {
      self->due.reset();
      return 0;
    }
    self->due = now + std::chrono::milliseconds(timeoutMs);
    if (timeoutMs == 0) {
      if (!self->runNowPosted) {
        self->runNowPosted = true;
        asio::post(self->io, [weak = self->weak_from_this()] {
          auto impl = weak.lock();
          if (!impl || impl->shuttingDown) return;
          impl->runNowPosted = false;
          impl->FireIfDue();
        });
      }
      return 0;
    }
    if (!self->timerArmed || *self->due < self->armedFor) self->ArmTimer(*self->due);
    return 0;
  }

  void ArmTimer(std::chrono::steady_clock::time_point at) {
    timerArmed = true;
    armedFor = at;
    const std::uint64_t generation = ++timerGeneration;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
      if (ec) return;
      auto impl = weak.lock();
      // A wait replaced by a later ArmTimer may still complete successfully; only the newest counts.
      if (!impl || impl->shuttingDown || generation != impl->timerGeneration) return;
      impl->timerArmed = false;
      impl->FireIfDue();
    });
  }

  void FireIfDue() {
    if (!due) return;
    if (std::chrono::steady_clock::now() < *due) {
      if (!timerArmed || *due < armedFor) ArmTimer(*due);
      return;
    }
    due.reset();
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    CollectDone();
  }

  void Arm(const std::shared_ptr<SocketWatch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->readArmed) {
      watch->readArmed = true;
      ArmDirection(watch, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writeArmed) {
      watch->writeArmed = true;
      ArmDirection(watch, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
  }

  // The registration is edge-triggered, yet a direction that is already ready when the wait is
  // queued (curl left data unread, or it arrived while nothing waited) is still reported: the
  // epoll reactor queues every descriptor wait with EPOLL_CTL_MOD, and the kernel checks
  // readiness afresh on MOD. So no poll() of our own is needed before waiting.
  void ArmDirection(const std::shared_ptr<SocketWatch>& watch, asio::posix::descriptor_base::wait_type type,
                    int select) {
    watch->descriptor.async_wait(type, [weak = weak_from_this(), watch, select](const boost::system::error_code& ec) {
      (select == CURL_CSELECT_IN ? watch->readArmed : watch->writeArmed) = false;
      if (watch->removed || ec == asio::error::operation_aborted) return;
      auto impl = weak.lock();
      if (!impl || impl->shuttingDown) return;
      const int wantedBit = select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
      if ((watch->wanted & wantedBit) == 0) return;
      int running = 0;
      curl_multi_socket_action(impl->multi, watch->fd, select | (ec ? CURL_CSELECT_ERR : 0), &running);
      impl->CollectDone();
      if (!watch->removed) impl->Arm(watch);
    });
  }

  void CollectDone() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      Transfer transfer = std::move(it->second);
      transfers.erase(it);
      // May start the next transfer of the same exchange; the owner stays alive meanwhile.
      transfer.done(result);
    }
  }
};

CurlMulti::CurlMulti(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) { impl_->Init(); }

CurlMulti::~CurlMulti() { impl_->Shutdown(); }

bool CurlMulti::Start(CURL* easy, std::shared_ptr<void> owner, std::function<void(CURLcode)> done) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, impl_.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, impl_.get());
  auto [it, inserted] = impl_->transfers.emplace(easy, Transfer{std::move(owner), std::move(done)});
  if (!inserted) return false;
  if (curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) {
    impl_->transfers.erase(it);
    return false;
  }
  return true;
}

std::size_t CurlMulti::InFlight() const noexcept { return impl_->transfers.size(); }

}  // namespace bench
