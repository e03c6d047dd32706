#include "localnet/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace localnet {

support::Error OpensslError(std::string_view step) {
  std::string message(step);
  bool first = true;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    message += first ? ": " : "; ";
    message += buffer;
    first = false;
  }
  return support::Error(std::move(message));
}

}  // namespace localnet
