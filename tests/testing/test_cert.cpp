/*
 * Produces test certificates by taking a generated pair and, when the options ask for it,
 * rewriting its alternative names. The rewrite parses the PEM, swaps the extension, signs again
 * with the same key and returns new PEM text. MakeTestTls builds on MakeTestCert and adds a server
 * configuration. Failures travel back as error results at each step.
 */
#include "testing/test_cert.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "localnet/openssl_error.h"

namespace testutil {

namespace {

// One deleter with an overload per OpenSSL type, so Owned<T> works for each of them.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The BIO reads the string in place without copying it, so `pem` must outlive the BIO.
Owned<BIO> ReadOnly(const std::string& pem) { return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// Replaces the alternative names and signs the certificate again with its own key.
support::Result<std::string> WithDnsNamesOnly(const localnet::CertPair& pair, const std::vector<std::string>& names) {
  Owned<X509> cert(PEM_read_bio_X509(ReadOnly(pair.certPem).get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(ReadOnly(pair.keyPem).get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return localnet::OpensslError("test certificate: read");
  // Deleting shifts the later extensions down, so each search restarts from the beginning (-1).
  // The removed extension belongs to the caller and is freed here.
  for (int at; (at = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1)) >= 0;)
    X509_EXTENSION_free(X509_delete_ext(cert.get(), at));
  std::string value;
  // The names {"a.test", "b.test"} become "DNS:a.test,DNS:b.test".
  for (const std::string& name : names) value += (value.empty() ? "DNS:" : ",DNS:") + name;
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return localnet::OpensslError("test certificate: names");
  // Changing the extensions invalidates the old signature, so this comes after them.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return localnet::OpensslError("test certificate: sign");
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return localnet::OpensslError("test certificate: pem");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

support::Result<localnet::CertPair> MakeTestCert(std::string domain, const CertOptions& options) {
  auto pair = localnet::GenerateSelfSigned(domain);
  if (!pair) return pair.error();
  if (options.dnsNamesOnly) {
    auto changed = WithDnsNamesOnly(*pair, *options.dnsNamesOnly);
    if (!changed) return changed.error();
    // Only the certificate changes; the key in the pair still matches because the public key was
    // left alone.
    pair->certPem = std::move(*changed);
  }
  return pair;
}

support::Result<TestTls> MakeTestTls(std::string domain, const CertOptions& options) {
  auto cert = MakeTestCert(std::move(domain), options);
  if (!cert) return cert.error();
  // The configuration is built from the pair before the return statement moves the pair away.
  auto config = localnet::TLSConfig(*cert);
  if (!config) return config.error();
  return TestTls{std::move(*cert), std::move(*config)};
}

}  // namespace testutil
