/*
 * Runs a callback with descriptor 1 redirected to a temporary file, then restores the descriptor
 * and returns the file's bytes.
 */
#include "tests/console/capture_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace console_test {

std::string CaptureStdout(const std::function<void()>& print) {
  char path[] = "/tmp/console_testXXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(1);
  dup2(file, 1);
  print();
  dup2(saved, 1);
  close(saved);
  std::string out;
  // Descriptor 1 shared this file's offset, which now stands after the written bytes.
  lseek(file, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(file, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(file);
  unlink(path);
  return out;
}

}  // namespace console_test
