/*
 * Makes a self-signed certificate with OpenSSL and loads such a pair into a TLS server context.
 * GenerateSelfSigned creates the key and serial, fills the certificate, signs it and returns both
 * as PEM text; TLSConfig parses that text back and checks that key and certificate belong
 * together. The two functions share only the CertPair, so no OpenSSL object passes between them.
 * Each begins by clearing the thread's OpenSSL error queue, and failures come back as error values
 * while the owners free what was built so far.
 */
#include "localnet/cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "localnet/openssl_error.h"
#include "support/format.h"

namespace localnet {

namespace {

// Owners for the OpenSSL objects of one call; every path out frees them.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
};
// The pointer's type selects the matching overload in Free, so one deleter serves all these types.
// A null result from OpenSSL may be wrapped directly, because unique_ptr skips the deleter for
// null.
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Counted from now, not from the backdated start, so the whole validity span is 365 days and 60
// seconds.
constexpr long kValidSeconds = 31'536'000;  // 365 days of 86,400 seconds
// Lets a client whose clock runs up to a minute behind accept a certificate made just now.
constexpr long kBackdateSeconds = 60;
constexpr const char* kOrganization = "Pontivex Local";

bool IsAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// A positive integer drawn uniformly below 2^128 from the secure random source.
support::Result<Owned<ASN1_INTEGER>> RandomSerial() {
  // 16 bytes give 128 bits. Encoded, that is at most 17 bytes with the leading zero that keeps the
  // number positive, within the 20 that X.509 allows a serial.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return OpensslError("serial number");
  Owned<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (!bn) return OpensslError("serial number");
  Owned<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) return OpensslError("serial number");
  return serial;
}

// Names are added as UTF8String values directly, so that no length table of the library
// refuses a long domain and the text is written byte for byte.
bool AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  // The -1 appends the entry after the existing ones and the 0 starts a new name component, so
  // call order is the order in the name.
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddConfExtension(X509* cert, int nid, const char* value) {
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  // X509_add_ext stores a copy, so ext is still freed here on success.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool PushName(GENERAL_NAMES* names, int type, std::string_view value) {
  Owned<GENERAL_NAME> name(GENERAL_NAME_new());
  if (!name) return false;
  // An IP address is carried as raw octets, a DNS name as an ASCII string; the type must match
  // what the name kind expects.
  ASN1_STRING* text = ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
  if (!text || ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
    // Nothing owns the string yet, so it is freed by hand; a null from a failed allocation is
    // accepted.
    ASN1_STRING_free(text);
    return false;
  }
  // From here the name owns the string, and freeing the name frees both.
  GENERAL_NAME_set0_value(name.get(), type, text);
  if (sk_GENERAL_NAME_push(names, name.get()) <= 0) return false;
  // The list took the pointer itself. Letting go before the push succeeded would leak the name,
  // and not letting go would free it twice.
  name.release();
  return true;
}

// The alternative names are built as values, not from a configuration string, so that a domain
// holding "," or ":" is written as one DNS name, unchanged.
bool AddSubjectAltName(X509* cert, std::string_view domain) {
  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  return names && PushName(names.get(), GEN_DNS, domain) && PushName(names.get(), GEN_DNS, "localhost") &&
         PushName(names.get(), GEN_IPADD, std::string_view(reinterpret_cast<const char*>(kLoopback), 4)) &&
         X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) == 1;
}

support::Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || !data) return OpensslError("pem");
  // The memory belongs to the BIO, so the text is copied out before the caller frees it.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

support::Result<CertPair> GenerateSelfSigned(std::string_view domain) {
  ERR_clear_error();
  // Checked before any key is made: a DNS alternative name is an IA5String, which holds ASCII
  // only.
  if (!IsAscii(domain)) {
    return support::Error("x509: " + support::Quote(domain) +
                          " cannot be written as a DNS name: it holds characters outside ASCII");
  }

  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return OpensslError("generate key");

  auto serial = RandomSerial();
  if (!serial) return serial.error();

  Owned<X509> cert(X509_new());
  if (!cert) return OpensslError("x509");
  // Points into the certificate and is freed with it, so it gets no owner.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The chain stops at the first failure. Both subject entries must come before the issuer is set,
  // because the issuer is a copy of the subject as it stands then; equal names are what make the
  // certificate self-issued.
  const bool filled =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      X509_set_serialNumber(cert.get(), serial->get()) == 1 &&
      AddNameEntry(subject, NID_organizationName, kOrganization) &&
      AddNameEntry(subject, NID_commonName, domain) &&
      X509_set_issuer_name(cert.get(), subject) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      AddConfExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
      AddConfExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      AddConfExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddSubjectAltName(cert.get(), domain);
  if (!filled) return OpensslError("x509: create certificate");
  // Signing comes last because the signature covers every field set above. Success returns the
  // signature's length, hence the test against zero.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return OpensslError("x509: sign certificate");

  Owned<BIO> certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) return OpensslError("pem: certificate");
  auto certPem = BioText(certBio.get());
  if (!certPem) return certPem.error();

  // The traditional form of an EC key is SEC 1 ("EC PRIVATE KEY"), not PKCS #8.
  Owned<BIO> keyBio(BIO_new(BIO_s_secmem()));
  // The null cipher and passphrase arguments leave the key unencrypted in the PEM text.
  if (!keyBio || PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                      nullptr) != 1) {
    return OpensslError("x509: marshal private key");
  }
  auto keyPem = BioText(keyBio.get());
  if (!keyPem) return keyPem.error();

  return CertPair{std::move(*certPem), std::move(*keyPem), std::string(domain)};
}

support::Result<TLSServerConfig> TLSConfig(const CertPair& pair) {
  ERR_clear_error();
  TLSServerConfig ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return OpensslError("tls: context");

  // The BIO reads the pair's own bytes without copying them, so the pair must stay unchanged until
  // parsing is done.
  Owned<BIO> certBio(BIO_new_mem_buf(pair.certPem.data(), static_cast<int>(pair.certPem.size())));
  Owned<X509> cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return OpensslError("tls: failed to find any PEM data in certificate input");

  Owned<BIO> keyBio(BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size())));
  Owned<EVP_PKEY> key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return OpensslError("tls: failed to find any PEM data in key input");

  // The context takes its own references to both objects, so the local owners can release theirs
  // on return.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return OpensslError("tls: private key does not match public key");
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return OpensslError("tls: minimum version");
  return ctx;
}

}  // namespace localnet
