#pragma once

#include <functional>
#include <string>

namespace console_test {

// What the call writes to standard output, byte for byte (descriptor 1 is pointed at a
// temporary file for the duration of the call).
std::string CaptureStdout(const std::function<void()>& print);

}  // namespace console_test
