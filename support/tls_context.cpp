#include "support/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace support {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

// The oldest report on OpenSSL's error queue as an error value with `what` in front, the queue
// emptied so that nothing stale reaches a later message.
Error SslFailure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what) + "failed");
  return Error::Wrap(what, Error::FromCode(error_code(static_cast<int>(code), asio::error::get_ssl_category())));
}

// ALPN's wire form: each name preceded by its length.
Result<std::string> AlpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& name : protocols) {
    if (name.empty() || name.size() > 255) return Error("tls: an ALPN protocol name is 1 to 255 bytes long");
    wire += static_cast<char>(name.size());
    wire += name;
  }
  return wire;
}

// The server's ALPN list lives as long as the OpenSSL context it belongs to, which may outlive
// the Asio context around it: it is kept in the context's extra data, freed along with it.
void FreeAlpnList(void*, void* list, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(list); }

int AlpnListIndex() {
  static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeAlpnList);
  return kIndex;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
               unsigned int offeredLength, void* arg) {
  const auto* ours = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  // The server's order decides: the first of our protocols the client offers.
  if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>(ours->data()),
                            static_cast<unsigned int>(ours->size()), offered, offeredLength) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// What every context gets: the version floor and the options Asio's own constructor sets.
Error ApplyCommon(ssl::context& context) {
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
    return SslFailure("tls: minimum version: ");
  error_code ec;
  context.set_options(ssl::context::no_compression, ec);
  if (ec) return Error::Wrap("tls: options: ", Error::FromCode(ec));
  return Error();
}

// An empty context for `method`, owned by an Asio context.
Result<TlsContext> NewContext(const SSL_METHOD* method) {
  ERR_clear_error();
  SSL_CTX* handle = SSL_CTX_new(method);
  if (handle == nullptr) return SslFailure("tls: context: ");
  auto context = std::make_shared<ssl::context>(handle);  // takes the reference; throws only for null
  if (Error err = ApplyCommon(*context)) return err;
  return context;
}

Error ApplyServer(ssl::context& context, const TlsServerOptions& options) {
  error_code ec;
  context.set_options(ssl::context::default_workarounds, ec);
  if (ec) return Error::Wrap("tls: options: ", Error::FromCode(ec));
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    ERR_clear_error();
    return Error("tls key: does not match the certificate");
  }
  if (options.alpn.empty()) return Error();
  auto wire = AlpnWire(options.alpn);
  if (!wire) return wire.error();
  const int index = AlpnListIndex();
  if (index < 0) return SslFailure("tls: ALPN: ");
  auto list = std::make_unique<std::string>(std::move(wire).value());
  SSL_CTX* handle = context.native_handle();
  // A list set on this OpenSSL context before is replaced.
  delete static_cast<std::string*>(SSL_CTX_get_ex_data(handle, index));
  if (SSL_CTX_set_ex_data(handle, index, list.get()) != 1) {
    SSL_CTX_set_ex_data(handle, index, nullptr);
    return SslFailure("tls: ALPN: ");
  }
  SSL_CTX_set_alpn_select_cb(handle, SelectAlpn, list.release());
  return Error();
}

}  // namespace

Result<TlsContext> MakeTlsClientContext(const TlsClientOptions& options) {
  if (options.verify && options.hostName.empty())
    return Error("tls: no host name to verify the peer's certificate against");
  auto wire = AlpnWire(options.alpn);
  if (!wire) return wire.error();
  auto made = NewContext(TLS_client_method());
  if (!made) return made.error();
  ssl::context& context = **made;

  error_code ec;
  if (!options.verify) {
    context.set_verify_mode(ssl::verify_none, ec);
  } else {
    if (options.caPem.empty()) {
      context.set_default_verify_paths(ec);
    } else {
      context.add_certificate_authority(asio::buffer(options.caPem), ec);
    }
    if (ec) return Error::Wrap("trust anchors: ", Error::FromCode(ec));
    context.set_verify_mode(ssl::verify_peer, ec);
    if (!ec) context.set_verify_callback(ssl::host_name_verification(options.hostName), ec);
  }
  if (ec) return Error::Wrap("tls: verification: ", Error::FromCode(ec));

  // Unlike nearly every other OpenSSL call, this one returns 0 on success.
  if (!wire->empty() && SSL_CTX_set_alpn_protos(context.native_handle(), reinterpret_cast<const unsigned char*>(wire->data()),
                                                static_cast<unsigned int>(wire->size())) != 0)
    return SslFailure("tls: ALPN: ");
  return made;
}

Result<TlsContext> MakeTlsServerContext(std::string_view certChainPem, std::string_view keyPem,
                                        const TlsServerOptions& options) {
  auto made = NewContext(TLS_server_method());
  if (!made) return made.error();
  ssl::context& context = **made;
  error_code ec;
  context.use_certificate_chain(asio::buffer(certChainPem.data(), certChainPem.size()), ec);
  if (ec) return Error::Wrap("tls certificate: ", Error::FromCode(ec));
  context.use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return Error::Wrap("tls key: ", Error::FromCode(ec));
  if (Error err = ApplyServer(context, options)) return err;
  return made;
}

Result<TlsContext> MakeTlsServerContext(std::shared_ptr<SSL_CTX> prepared, const TlsServerOptions& options) {
  if (!prepared) return Error("tls: no context");
  // The Asio context takes a reference of its own to the shared OpenSSL context.
  SSL_CTX_up_ref(prepared.get());
  auto context = std::make_shared<ssl::context>(prepared.get());
  if (Error err = ApplyCommon(*context)) return err;
  if (Error err = ApplyServer(*context, options)) return err;
  return context;
}

}  // namespace support
