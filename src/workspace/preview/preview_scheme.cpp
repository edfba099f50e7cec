#include "workspace/preview/preview_scheme.h"

#include <cstdlib>
#include <optional>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "workspace/files/unicode_text.h"

namespace velmor::workspace {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

struct Target {
  std::string key;
  std::string path;  // still percent-encoded
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits the URI into the project key and the path part; none for a URI of neither form.
std::optional<Target> parse_uri(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  std::string_view path = after.substr(0, after.find_first_of("?#"));
  std::string_view host = authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() != '[') {
    if (auto port = host.rfind(':'); port != std::string_view::npos) host = host.substr(0, port);
  }
  if (scheme == "preview") return Target{std::string(host), path.empty() ? "/" : std::string(path)};
  if (scheme == "http" && host == "preview.localhost") {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t slash = path.find('/');
    std::string_view key = path.substr(0, slash);
    if (key.empty()) return std::nullopt;
    return Target{std::string(key), slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1))};
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool inside(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

PreviewResponse serve(PreviewRoots& roots, std::string_view uri, const PreviewFileReader& read) {
  auto target = parse_uri(uri);
  if (!target) return preview_response(400, kTextPlain, "origem invalida");
  auto root = roots.find(target->key);
  if (!root) return preview_response(404, kTextPlain, "projeto nao registrado");
  // The decoded bytes are taken as UTF-8 text; a stray byte becomes U+FFFD.
  const std::string decoded = files::lossy_utf8(percent_decode(target->path));
  // A file name never holds a NUL byte; the system would cut the path there.
  if (decoded.find('\0') != std::string::npos) return preview_response(404, kTextPlain, "nao encontrado");
  std::string_view rel(decoded);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string joined = *root;
  if (!rel.empty()) {
    if (joined.back() != '/') joined += '/';
    joined += rel;
  }
  if (rel.empty() || decoded.back() == '/' || is_folder(joined)) {
    if (joined.back() != '/') joined += '/';
    joined += "index.html";
  }
  char* resolved = ::realpath(joined.c_str(), nullptr);
  if (!resolved) return preview_response(404, kTextPlain, "nao encontrado");
  std::string canonical(resolved);
  std::free(resolved);
  if (!inside(*root, canonical)) return preview_response(403, kTextPlain, "fora do projeto");
  std::string body;
  if (!read(canonical, body)) return preview_response(404, kTextPlain, "nao encontrado");
  return preview_response(200, preview_content_type(canonical), std::move(body));
}

}  // namespace

PreviewResponse preview_response(int status, std::string content_type, std::string body) {
  PreviewResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)},
               {"Cache-Control", "no-cache"},
               {"Access-Control-Allow-Origin", "*"}};
  r.body = std::move(body);
  return r;
}

std::string preview_content_type(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"xhtml", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"xml", "application/xml; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"pdf", "application/pdf"},
  };
  for (auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

PreviewResponse serve_preview_request(PreviewRoots& roots, std::string_view uri) noexcept {
  static const PreviewFileReader kRead = [](const std::string& path, std::string& out) {
    return read_file(path, out);
  };
  return serve_preview_request(roots, uri, kRead);
}

PreviewResponse serve_preview_request(PreviewRoots& roots, std::string_view uri,
                                      const PreviewFileReader& read) noexcept {
  try {
    return serve(roots, uri, read);
  } catch (...) {
    // Out of memory for a large file and the like: say so instead of an empty 200.
    PreviewResponse r;
    r.status = 500;
    try {
      r = preview_response(500, kTextPlain, "erro interno");
    } catch (...) {
    }
    return r;
  }
}

}  // namespace velmor::workspace
