// The self-signed certificate parsed back with OpenSSL and checked field by field.
// The SEC 1 structure is checked with the EC_KEY parser, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "localnet/cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the output of GenerateSelfSigned at three levels: the PEM text, the X.509 content and the
// DER of the private key. The last test hands pairs to TLSConfig and looks at the resulting
// SSL_CTX. ParseCert turns certificate text into an owning X509Ptr, while PemBody gives raw DER
// for checks on single bytes. Objects fetched from a certificate with get and get0 calls are
// borrowed, so its X509Ptr has to outlive them; what the d2i and to_BN calls return is owned by
// the test and freed by hand. The tests share no state, as they generate their own pairs.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The memory BIO reads the bytes of pem in place, so pem has to stay alive until BIO_free. Text
// that holds no readable certificate gives an empty X509Ptr.
X509Ptr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(cert);
}

// DER of the "EC PRIVATE KEY" block, parsed as SEC 1 ECPrivateKey.
std::vector<unsigned char> PemBody(const std::string& pem, const std::string& label) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The pointers start as null so that the OPENSSL_free calls below do nothing after a failed
  // read.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::vector<unsigned char> der;
  // PEM_read_bio undoes only the base64 layer. An empty header means the block carries no
  // encryption fields, so data is plain DER. On a wrong label, a header or a failed read the
  // vector stays empty, which the caller asserts against.
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1 && name == label && header[0] == '\0')
    der.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return der;
}

// A missing entry leaves the zeroed buffer untouched and gives an empty string. Values are cut at
// 511 characters, well above the longest domain used here, which has 75.
std::string NameEntry(X509_NAME* name, int nid) {
  char buffer[512] = {};
  X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer);
  return buffer;
}

// Seconds from now to the given time (negative in the past).
long SecondsFromNow(const ASN1_TIME* t) {
  // A null start time means the current time. Both parts carry the same sign: a minute ago gives 0
  // days and -60 seconds, and 365 days ahead gives 365 * 86400 = 31,536,000.
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, t);
  return days * 86400L + seconds;
}

// A failed ASSERT here leaves this helper but not the calling test, which goes on with its next
// statement.
void ExpectPemLines(const std::string& pem, const std::string& label) {
  ASSERT_FALSE(pem.empty());
  // With start position 0, rfind can match at the beginning only, so this is a prefix test.
  EXPECT_EQ(pem.rfind("-----BEGIN " + label + "-----\n", 0), 0u);
  EXPECT_TRUE(pem.ends_with("-----END " + label + "-----\n"));
  std::size_t start = pem.find('\n') + 1;
  while (true) {
    const std::size_t end = pem.find('\n', start);
    const std::string line = pem.substr(start, end - start);
    if (line.rfind("-----END", 0) == 0) break;
    EXPECT_LE(line.size(), 64u);
    // If the text after this line feed is not the END marker, another body line follows, so this
    // one has to be full. A body of 150 base64 characters must be split 64, 64, 22.
    if (pem.find("-----END", end + 1) != end + 1) {
      EXPECT_EQ(line.size(), 64u) << "only the last line is short";
    }
    start = end + 1;
  }
}

TEST(GenerateSelfSigned, CertificateContentFieldByField) {
  auto pair = localnet::GenerateSelfSigned("app.test");
  ASSERT_TRUE(pair.Ok()) << pair.error().message();
  EXPECT_EQ(pair->domain, "app.test");
  ExpectPemLines(pair->certPem, "CERTIFICATE");
  ExpectPemLines(pair->keyPem, "EC PRIVATE KEY");

  X509Ptr cert = ParseCert(pair->certPem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // Subject: O then CN, one attribute per RDN; issuer identical.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Asserted, because the lines below fetch entries 0 and 1 and would get null for a missing one.
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_organizationName);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 1))), NID_commonName);
  // X509_NAME_ENTRY_set gives the index of the RDN an entry belongs to. Equal numbers would mean
  // both attributes sit in one multi-valued RDN.
  EXPECT_NE(X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, 0)), X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, 1)));
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Pontivex Local");
  EXPECT_EQ(NameEntry(subject, NID_commonName), "app.test");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  // Self-signed with ecdsa-with-SHA256 over a P-256 key.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(pub);
  // X509_verify checks just the signature against the key. Dates, names and extensions need the
  // separate checks around it.
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  char curve[64] = {};
  EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");

  // Validity: a minute back, 365 days ahead.
  EXPECT_NEAR(SecondsFromNow(X509_get0_notBefore(cert.get())), -60, 5);
  // The tolerance of 5 seconds covers the time that passes between generating the certificate and
  // reading the clock here.
  EXPECT_NEAR(SecondsFromNow(X509_get0_notAfter(cert.get())), 31'536'000, 5);
  // RFC 5280 wants dates through 2049 as UTCTime and later ones as GeneralizedTime.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_UTCTIME);

  // Serial: non-negative, at most 128 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  // ASN1_INTEGER_to_BN allocated a new number, which the certificate does not own.
  BN_free(serial);

  // Exactly four extensions in order, with their criticality.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 4);
  // Both arrays are indexed by the extension's position in the certificate, so a changed order
  // fails as well as a changed set.
  const int nids[] = {NID_key_usage, NID_ext_key_usage, NID_basic_constraints, NID_subject_alt_name};
  const int critical[] = {1, 0, 1, 0};
  for (int i = 0; i < 4; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), nids[i]) << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), critical[i]) << i;
  }
  // OpenSSL returns UINT32_MAX when the extension is absent, so equality proves both that it is
  // there and that no other usage bit is set.
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  // basicConstraints is the empty sequence: cA false, no path length.
  const ASN1_OCTET_STRING* bc = X509_EXTENSION_get_data(X509_get_ext(cert.get(), 2));
  // DER leaves out fields that hold their default value. With cA false and no path length nothing
  // remains but the tag 30 and the length 00.
  ASSERT_EQ(ASN1_STRING_length(bc), 2);
  EXPECT_EQ(ASN1_STRING_get0_data(bc)[0], 0x30);
  EXPECT_EQ(ASN1_STRING_get0_data(bc)[1], 0x00);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  // subjectAltName: DNS domain, DNS localhost, IP 127.0.0.1.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
  // Copies by length, because an IP entry holds raw address bytes, which may include zeros.
  auto text = [&](int i) {
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
    return std::make_pair(type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                            ASN1_STRING_length(value)));
  };
  EXPECT_EQ(text(0), std::make_pair(int(GEN_DNS), std::string("app.test")));
  EXPECT_EQ(text(1), std::make_pair(int(GEN_DNS), std::string("localhost")));
  // The explicit length 4 matters: without it the string would end at the first zero byte and hold
  // 7f alone.
  EXPECT_EQ(text(2), std::make_pair(int(GEN_IPADD), std::string("\x7f\x00\x00\x01", 4)));
  GENERAL_NAMES_free(names);
  // The last argument -1 starts the search at the first extension, and the result -1 means not
  // found.
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_key_identifier, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_authority_key_identifier, -1), -1);
}

TEST(GenerateSelfSigned, KeyIsSec1WithCurveAndUncompressedPublicKey) {
  auto pair = localnet::GenerateSelfSigned("app.test");
  ASSERT_TRUE(pair.Ok());
  const std::vector<unsigned char> der = PemBody(pair->keyPem, "EC PRIVATE KEY");
  ASSERT_FALSE(der.empty());
  const unsigned char* p = der.data();
  EC_KEY* key = d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_TRUE(key);
  // d2i_ECPrivateKey moves p past what it consumed, so this shows that no bytes trail the
  // structure.
  EXPECT_EQ(p, der.data() + der.size());
  EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(key)), NID_X9_62_prime256v1);
  // The parser takes the form from the first octet of the encoded public key, which is 04 for an
  // uncompressed point.
  EXPECT_EQ(EC_KEY_get_conv_form(key), POINT_CONVERSION_UNCOMPRESSED);
  // Version 1 (02 01 01), then the 32-byte key (04 20 ...).
  ASSERT_GT(der.size(), 8u);
  // Offset 2 holds because the outer length fits one byte: 3 (version) + 34 (key) + 12
  // (parameters) + 70 (public key) = 119, below 128. The header is therefore 30 77.
  EXPECT_EQ(der[2], 0x02);
  EXPECT_EQ(der[3], 0x01);
  EXPECT_EQ(der[4], 0x01);
  EXPECT_EQ(der[5], 0x04);
  EXPECT_EQ(der[6], 0x20);
  // Parameters [0] with the named curve and public key [1] are both present.
  const unsigned char* q = der.data();
  EC_KEY* again = d2i_ECPrivateKey(nullptr, &q, static_cast<long>(der.size()));
  EXPECT_TRUE(EC_KEY_get0_public_key(again));
  EC_KEY_free(again);
  EC_KEY_free(key);
}

TEST(GenerateSelfSigned, EachCallMakesANewKeyAndSerial) {
  auto a = localnet::GenerateSelfSigned("app.test");
  auto b = localnet::GenerateSelfSigned("app.test");
  ASSERT_TRUE(a.Ok() && b.Ok());
  EXPECT_NE(a->keyPem, b->keyPem);
  X509Ptr ca = ParseCert(a->certPem), cb = ParseCert(b->certPem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())), 0);
}

TEST(GenerateSelfSigned, DomainsAreWrittenUnchanged) {
  // "localhost" twice; ASCII that is no host name (an IP literal, a comma, a colon) and a name
  // longer than 64 characters all stand as they are.
  const std::string longName = std::string(70, 'a') + ".test";
  for (const std::string& domain : {std::string("localhost"), std::string("10.1.2.3"), std::string("a,b:c.test"), longName}) {
    SCOPED_TRACE(domain);
    auto pair = localnet::GenerateSelfSigned(domain);
    ASSERT_TRUE(pair.Ok()) << pair.error().message();
    X509Ptr cert = ParseCert(pair->certPem);
    EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_commonName), domain);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    // Three entries are expected for "localhost" too, so the domain is not merged with the fixed
    // localhost entry.
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
    int type = 0;
    auto* first = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(first)), ASN1_STRING_length(first)), domain);
    GENERAL_NAMES_free(names);
  }
}

TEST(GenerateSelfSigned, NonAsciiDomainFailsNamingTheText) {
  auto pair = localnet::GenerateSelfSigned("bücher.test");
  ASSERT_FALSE(pair.Ok());
  EXPECT_NE(pair.error().message().find("\"bücher.test\""), std::string::npos) << pair.error().message();
}

TEST(TLSConfig, LoadsThePairWithTls12AsTheFloor) {
  auto pair = localnet::GenerateSelfSigned("app.test");
  ASSERT_TRUE(pair.Ok());
  auto config = localnet::TLSConfig(*pair);
  ASSERT_TRUE(config.Ok()) << config.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(config->get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_check_private_key(config->get()), 1);
  // SSL_VERIFY_NONE on a server means that clients are not asked for a certificate.
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->get()), SSL_VERIFY_NONE);

  auto other = localnet::GenerateSelfSigned("app.test");
  ASSERT_TRUE(other.Ok());
  // Both halves are well formed but come from different calls, so the refusal has to come from
  // comparing the key with the certificate.
  localnet::CertPair mismatched{pair->certPem, other->keyPem, "app.test"};
  EXPECT_FALSE(localnet::TLSConfig(mismatched).Ok());
  EXPECT_FALSE(localnet::TLSConfig(localnet::CertPair{"junk", "junk", "app.test"}).Ok());
}

}  // namespace
