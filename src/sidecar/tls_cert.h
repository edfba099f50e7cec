// The LAN listener's certificate: self-signed, made once in the state folder
// ("tls/cert.pem" and "tls/key.pem", 0600), and its SHA-256 fingerprint,
// which the pairing info shows so the user can check what the phone sees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"

namespace boost::asio::ssl {
class context;
}

namespace velmor::sidecar {

struct CertificateInfo {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string fingerprint;  // "AB:CD:..." SHA-256 of the DER form
  uint64_t not_after_ms = 0;
};

// Loads the certificate of the state folder, making it first when it is
// missing or unreadable.
Result<CertificateInfo> ensure_certificate(const std::filesystem::path& state_dir, const std::string& host_name);
// Reads what is there without making anything (the doctor).
Result<CertificateInfo> read_certificate(const std::filesystem::path& state_dir);
// A server context with that certificate (TLS 1.2 and later).
Result<std::shared_ptr<boost::asio::ssl::context>> server_tls_context(const CertificateInfo& cert);

}  // namespace velmor::sidecar
