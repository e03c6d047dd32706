/*
 * Writes text straight to a descriptor, looping until all of it is out or an error ends the
 * attempt.
 */
#include "support/output.h"

#include <unistd.h>

#include <cerrno>

namespace support {

void WriteFd(int fd, std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal came before any byte was written, so the same range is retried.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void WriteStdout(std::string_view text) noexcept { WriteFd(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) noexcept { WriteFd(STDERR_FILENO, text); }

}  // namespace support
