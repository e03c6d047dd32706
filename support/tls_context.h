#pragma once
// TLS contexts, built one way for every connection the program makes or takes: TLS 1.2 as the
// lowest version (1.0 and 1.1 are deprecated and unsafe, and Asio's own contexts allow them),
// compression off, and every failure an error value (Asio's context constructor and setters
// throw unless handed an error code).
//
// What belongs to one connection stays with its stream: the server name (SNI) a client sends is
// set on the stream, next to the connection it names.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

typedef struct ssl_ctx_st SSL_CTX;
namespace boost::asio::ssl { class context; }

namespace support {

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

struct TlsClientOptions {
  // False: the peer's certificate is not checked at all (the -insecure switch). True: it must
  // chain to a trust anchor and be valid for hostName.
  bool verify = true;
  // The name or address literal the peer's certificate must be valid for; required when verifying.
  std::string hostName;
  // Trust anchors in PEM replacing the system's store; empty: the system's store.
  std::string caPem;
  // Protocols offered with ALPN, most preferred first; empty: no ALPN.
  std::vector<std::string> alpn;
};

// A client context. Failures: "trust anchors: ..." (the store or caPem unusable), "tls: ..."
// (options that make no sense, or the TLS library refusing).
Result<TlsContext> MakeTlsClientContext(const TlsClientOptions& options);

struct TlsServerOptions {
  // Protocols the server speaks, most preferred first: a client is given the first of them it
  // offers. A client offering none of them, or not using ALPN, goes on without a protocol chosen
  // (its connection falls back to whatever the server speaks by default). Empty: no ALPN.
  std::vector<std::string> alpn;
};

// A server context presenting certChainPem (the certificate, then any intermediates, in PEM) with
// the private key keyPem. Failures: "tls certificate: ...", "tls key: ...".
Result<TlsContext> MakeTlsServerContext(std::string_view certChainPem, std::string_view keyPem,
                                        const TlsServerOptions& options);

// A server context around `prepared`, an OpenSSL context that already holds its certificate and
// key (as localnet's TLSConfig makes one). It is shared, not copied: the settings made here apply
// to it, so make it before any connection uses it.
Result<TlsContext> MakeTlsServerContext(std::shared_ptr<SSL_CTX> prepared, const TlsServerOptions& options);

}  // namespace support
