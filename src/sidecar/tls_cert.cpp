/*
 * Makes, stores and loads the self-signed pair under "tls" in the state folder, and builds the
 * server's TLS context from it. ensure_certificate first tries load, and only when that fails
 * generates a key, signs a certificate and writes both. Both routes end in describe, which gives
 * the paths, fingerprint and expiry. server_tls_context reads the files again through those paths,
 * so they must still be there when it is called.
 */
#include "sidecar/tls_cert.h"

#include <boost/asio/ssl.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "common/atomic_file.h"
#include "sidecar/secrets.h"

namespace velmor::sidecar {

namespace fs = std::filesystem;

namespace {

// These deleters let unique_ptr release the OpenSSL objects on each early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The memory BIO keeps ownership of its buffer, which has no terminating zero, so the bytes are
// copied out by length before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Result<CertificateInfo> describe(const fs::path& dir, X509* cert) {
  CertificateInfo info;
  info.cert_file = dir / "cert.pem";
  info.key_file = dir / "key.pem";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(cert, EVP_sha256(), md, &len)) return text_error("impressão digital indisponível");
  std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
  // Takes the hex two digits at a time: "ab0c" becomes "AB:0C". The 32 bytes of SHA-256 give 64
  // digits and 31 colons, 95 characters in all.
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) info.fingerprint.push_back(':');
    info.fingerprint.push_back(static_cast<char>(std::toupper(hex[i])));
    info.fingerprint.push_back(static_cast<char>(std::toupper(hex[i + 1])));
  }
  std::tm tm{};
  // The expiry is in UTC, hence timegm, and is stored in milliseconds. If it cannot be converted,
  // not_after_ms stays 0 and the certificate is still described.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1)
    info.not_after_ms = static_cast<uint64_t>(timegm(&tm)) * 1000;
  return info;
}

Result<CertificateInfo> load(const fs::path& dir) {
  std::string cert_pem, key_pem;
  if (!read_file(dir / "cert.pem", cert_pem, 64 * 1024) || !read_file(dir / "key.pem", key_pem, 64 * 1024))
    return text_error("certificado ausente");
  // This BIO reads the string's memory without copying it, so cert_pem and key_pem must outlive
  // the parsing.
  Bio cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Bio kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // Each file can be readable while the two do not belong together. Such a pair counts as
  // unreadable, which makes ensure_certificate replace both.
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return text_error("certificado ilegível");
  return describe(dir, cert.get());
}

}  // namespace

Result<CertificateInfo> read_certificate(const fs::path& state_dir) { return load(state_dir / "tls"); }

Result<CertificateInfo> ensure_certificate(const fs::path& state_dir, const std::string& host_name) {
  const fs::path dir = state_dir / "tls";
  // An existing pair is returned as it is; host_name matters only when a new certificate is made.
  if (auto have = load(dir)) return have;
  if (auto err = ensure_private_dir(dir); !err.empty()) return text_error("pasta do certificado: " + err);

  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return text_error("não foi possível gerar a chave do certificado");
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so it fits in 16 bytes as a positive DER
  // integer: a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a phone whose clock runs slightly behind does not see
  // a certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The prefix has 7 bytes and the host name is cut to 50, so the result has at most 57 and stays
  // within the 64-character limit of a common name.
  const std::string cn = "Velmor " + host_name.substr(0, 50);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are equal because the certificate signs itself. The signature covers all
  // the fields, so they must be set before X509_sign.
  X509_set_issuer_name(cert.get(), name);
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return text_error("não foi possível assinar o certificado");

  Bio cout(BIO_new(BIO_s_mem()));
  Bio kout(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cout.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return text_error("não foi possível codificar o certificado");
  // If writing stops between the two files, the new key is left with no certificate or with an old
  // one that does not match. load refuses either state, and the next ensure_certificate starts
  // over.
  if (auto err = write_file_atomic(dir / "key.pem", bio_text(kout.get()), 0600); !err.empty())
    return text_error("não foi possível gravar a chave: " + err);
  if (auto err = write_file_atomic(dir / "cert.pem", bio_text(cout.get()), 0600); !err.empty())
    return text_error("não foi possível gravar o certificado: " + err);
  return describe(dir, cert.get());
}

Result<std::shared_ptr<boost::asio::ssl::context>> server_tls_context(const CertificateInfo& cert) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  // Each step runs only if the earlier ones succeeded, so ec keeps the first failure. The
  // certificate goes in before the key, which lets OpenSSL check that they match.
  if (!ec) ctx->use_certificate_chain_file(cert.cert_file.string(), ec);
  if (!ec) ctx->use_private_key_file(cert.key_file.string(), ssl::context::pem, ec);
  if (ec) return text_error("TLS indisponível: " + ec.message());
  return ctx;
}

}  // namespace velmor::sidecar
