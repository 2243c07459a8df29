/*
 * Makes a throwaway P-256 key and an X.509 certificate signed with that same key, and returns both
 * as PEM text. The OpenSSL objects sit in Owned handles, so when check throws midway, whatever was
 * made so far is freed. The certificate must be complete before it is signed, because the
 * signature covers its names, dates, key and extensions.
 */
#include "self_signed.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tarnel_testsupport::detail {

namespace {

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  // Issuer and subject are both cert, as it signs itself. The "hash" value is computed from the
  // subject's public key, so the key must be set on cert before this is called.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores its own copy, so ext is still freed here; -1 appends it after the existing
  // extensions.
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied out while the BIO is
  // alive.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

SelfSigned make_loopback_certificate() {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Owned<X509, X509_free> cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour (3600 s) in the past keeps the certificate valid for a peer whose clock runs
  // a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Clients that connect by IP address match it against this entry, not against the common name.
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, hence the test for a positive value and not for 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  Owned<BIO, BIO_free_all> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO, BIO_free_all> key_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "PEM");
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace tarnel_testsupport::detail
