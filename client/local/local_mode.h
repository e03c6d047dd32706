#pragma once
// The steps of local mode with the two things a test must replace: the hosts-file path and the
// way the process ends after an interrupt.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/local/local_server.h"
#include "localnet/hosts.h"

namespace client::local {

struct ModeHooks {
  std::string hostsPath{localnet::kHostsPath};
  // Ends the process after the signal task's clean-up; the program exits at once, without
  // waiting for requests in progress.
  std::function<void(int status)> exit;
};

boost::asio::awaitable<support::Error> RunLocalMode(LocalConfig config, ModeHooks hooks);

}  // namespace client::local
