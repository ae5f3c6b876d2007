/*
 * Builds a certificate authority and a server certificate in memory and returns them as PEM text
 * with the server's key. MakeThrowawayTls generates two P-256 keys and calls MakeCert twice, the
 * authority first because its certificate and key sign the second. A null from MakeCert becomes an
 * error carrying OpenSSL's own message. The authority's private key is not returned and is freed
 * at the end, so nothing more can be signed with it.
 */
#include "tools/emulator/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace emulator {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

base::Error OpensslError(const char* what) {
  // Takes the oldest entry off this thread's error queue; 0 means the queue is empty, and the
  // preset text is used.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", what, buf);
}

// The context supplies the keys behind computed values: "hash" is derived from the subject's
// public key and "keyid" from the issuer's certificate. X509_add_ext stores a copy, so the
// extension is freed here whether or not it was added.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by issuer_key (self-signed when issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Keeps the serial below 2^127, so it encodes in 16 bytes without a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!sn) return nullptr;
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Starts an hour back so that a client whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("le-emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name and public key must be set
  // before this point.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The authority needs its subject key identifier because "keyid:always" on the server
  // certificate copies it and fails without one.
  bool ok = ca ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                     AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash")
               : AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                     AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                     AddExtension(cert.get(), signer, NID_subject_alt_name,
                                  "IP:127.0.0.1,IP:::1,DNS:localhost") &&
                     AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!ok) return nullptr;
  // Signing comes last, since the signature covers everything set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string Pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // `data` points into the BIO's buffer and has no terminating zero, so it is copied by length
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// No cipher is passed, so the key is written unencrypted.
std::string Pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

base::Result<TlsMaterial> MakeThrowawayTls() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return {{}, OpensslError("cannot make a key")};
  CertPtr ca = MakeCert(ca_key.get(), "le-emulator throwaway authority", nullptr, nullptr, true);
  if (!ca) return {{}, OpensslError("cannot make the authority's certificate")};
  CertPtr cert = MakeCert(key.get(), "localhost", ca.get(), ca_key.get(), false);
  if (!cert) return {{}, OpensslError("cannot make the server certificate")};
  return {TlsMaterial{Pem(ca.get()), Pem(cert.get()), Pem(key.get())}, {}};
}

}  // namespace emulator
