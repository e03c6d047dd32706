/*
 * Walks /proc/self/fd to find this process's connected sockets and asks the kernel about them.
 * Each descriptor passes a socket check, then a stream-type check, then a peer check. The results
 * are plain descriptor numbers still owned by whoever opened them, so a caller must not close
 * them.
 */
#include "testing/socket_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace testutil {

namespace {

bool PeerIsLoopbackAt(int fd, std::uint16_t port) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return ntohs(v4.sin_port) == port && (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return ntohs(v6.sin6_port) == port && IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

bool IsTcp(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

}  // namespace

std::vector<int> SocketsConnectedTo(std::uint16_t port) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    // The scan's own directory descriptor is listed too, and another thread may close one
    // meanwhile.
    if (fd == dirfd(dir) || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    if (IsTcp(fd) && PeerIsLoopbackAt(fd, port)) found.push_back(fd);
  }
  closedir(dir);
  return found;
}

bool NoDelaySet(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

}  // namespace testutil
