// Ten stream clients on a real loopback server while small exchanges are published: the cost of
// one published event from the publisher's call until every client has read it. The publisher
// keeps at most `window` events ahead of the slowest client, so every client keeps up and must
// receive every event.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "client/inspector/hub.h"
#include "client/inspector/server.h"
#include "client/inspector/site.h"

namespace {

using client::inspector::EncodedEvent;
using client::inspector::InspectorHub;

constexpr int kClientCount = 10;
constexpr int kEventsPerRound = 10000;
constexpr long kWindow = 48;  // below the channel's 64

int ConnectStream(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) std::abort();
  return fd;
}

// Counts records ("\n\n" ends each; the head ends in "\r\n\r\n", which holds none) per client.
struct StreamReaders {
  std::vector<int> fds;
  std::vector<std::atomic<long>> records = std::vector<std::atomic<long>>(kClientCount);
  std::atomic<bool> stop{false};
  std::thread thread;

  void Run() {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    std::vector<char> lastByte(fds.size(), 0);
    char buf[65536];
    while (!stop) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n <= 0) continue;
        long found = 0;
        char previous = lastByte[i];
        for (ssize_t k = 0; k < n; ++k) {
          if (buf[k] == '\n' && previous == '\n') ++found;
          previous = buf[k];
        }
        lastByte[i] = previous;
        records[i] += found;
      }
    }
  }

  long Slowest() const {
    long least = records[0];
    for (const auto& r : records) least = std::min<long>(least, r);
    return least;
  }
};

void BmPublishToTenStreams(benchmark::State& state) {
  InspectorHub hub(200);
  client::inspector::InspectorSite site(hub, routing::Table{}, "", {});
  boost::asio::io_context io;
  auto port = client::inspector::ListenInspector(io, 0, site);
  if (!port.Ok()) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  std::thread loop([&] { io.run(); });

  StreamReaders readers;
  for (int i = 0; i < kClientCount; ++i) readers.fds.push_back(ConnectStream(*port));
  while (hub.SubscriberCount() < kClientCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  readers.thread = std::thread([&] { readers.Run(); });

  const std::string body(400, 'a');
  std::vector<EncodedEvent> events;
  for (int i = 0; i < kEventsPerRound; ++i) {
    events.push_back(std::make_shared<const std::string>(R"({"duration_ms":3,"n":)" + std::to_string(i) +
                                                         R"(,"pad":")" + body + R"("})"));
  }

  long published = 0;
  for (auto _ : state) {
    for (const auto& event : events) {
      while (published - readers.Slowest() >= kWindow) std::this_thread::yield();
      hub.PublishEncoded(event);
      ++published;
    }
    while (readers.Slowest() < published) std::this_thread::yield();
  }
  bool allReceived = true;
  for (const auto& r : readers.records) allReceived = allReceived && r == published;
  state.counters["all_received"] = allReceived ? 1 : 0;
  state.SetItemsProcessed(published);

  readers.stop = true;
  readers.thread.join();
  for (int fd : readers.fds) ::close(fd);
  io.stop();
  loop.join();
}
BENCHMARK(BmPublishToTenStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hub alone: one small encoded event offered to ten subscribers and retained, plus each
// subscriber taking it out again. Rounds of 60 stay below the channel's 64, so nothing drops.
void BmPublishEncodedTenSubscribers(benchmark::State& state) {
  InspectorHub hub(200);
  std::vector<std::shared_ptr<client::inspector::EventChannel>> channels;
  for (int i = 0; i < kClientCount; ++i) channels.push_back(hub.Subscribe("0x" + std::to_string(i + 1)));
  auto event = std::make_shared<const std::string>(std::string(500, 'e'));
  constexpr int kRound = 60;
  for (auto _ : state) {
    for (int i = 0; i < kRound; ++i) hub.PublishEncoded(event);
    for (auto& c : channels) {
      while (auto taken = c->TryReceive()) benchmark::DoNotOptimize(taken);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BmPublishEncodedTenSubscribers);

}  // namespace
