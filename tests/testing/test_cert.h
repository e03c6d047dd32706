#pragma once
// The certificates of the tests. Each comes from local mode's own generator
// (localnet::GenerateSelfSigned), so a test trusts, presents and verifies the certificate the
// program really makes; the options change only what a test needs and local mode never writes,
// and the certificate is then signed again with its own key.

#include <optional>
#include <string>
#include <vector>

#include "localnet/cert.h"
#include "support/error.h"

namespace testutil {

struct CertOptions {
  // When set, the subject alternative names are exactly these DNS names instead of the domain,
  // "localhost" and 127.0.0.1: a certificate that does not name the address a client dials.
  std::optional<std::vector<std::string>> dnsNamesOnly;
};

// A fresh P-256 key and a self-signed certificate for `domain` (PEM). A self-signed certificate
// is its own anchor: a client that trusts its PEM verifies it.
support::Result<localnet::CertPair> MakeTestCert(std::string domain = "localhost", const CertOptions& options = {});

// A certificate as above and the TLS server configuration local mode builds from it.
struct TestTls {
  localnet::CertPair cert;
  localnet::TLSServerConfig config;
};
support::Result<TestTls> MakeTestTls(std::string domain = "localhost", const CertOptions& options = {});

}  // namespace testutil
