#pragma once
// The self-signed certificate of local mode: a fresh P-256 key and certificate for the domain,
// made in memory on every start, and the TLS server configuration that presents them.

#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace localnet {

// Made once, never changed. KeyPEM is secret: it never leaves the process and is never printed.
struct CertPair {
  std::string certPem;  // one "CERTIFICATE" PEM block
  std::string keyPem;   // one "EC PRIVATE KEY" (SEC 1) PEM block
  std::string domain;   // exactly as passed in
};

// A TLS server context holding the one certificate and its key.
using TLSServerConfig = std::shared_ptr<SSL_CTX>;

// A certificate for the domain, "localhost" and 127.0.0.1, valid from a minute ago for 365 days.
// The domain is written unchanged; one with characters outside ASCII cannot be a DNS name and
// fails with an error that names it.
support::Result<CertPair> GenerateSelfSigned(std::string_view domain);

// Loads the pair into a server context. Everything is the TLS library's default except the
// lowest protocol version, TLS 1.2 (1.0 and 1.1 are deprecated and unsafe).
support::Result<TLSServerConfig> TLSConfig(const CertPair& pair);

}  // namespace localnet
