/*
 * Answers a preview request by turning its URI into a file inside a registered folder. serve
 * parses the URI, looks the key up in PreviewRoots, decodes and resolves the path, and checks that
 * the result is still under the root before serve_file opens it and works out the byte range.
 * with_cors then adds the cross-origin headers, so error answers can carry them too. The public
 * overloads wrap this chain in a catch, and a file body leaves as an open descriptor owned by the
 * response's PreviewFile.
 */
#include "workspace/preview/preview_scheme.h"

#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/text.h"

namespace velmor::workspace {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

struct Target {
  std::string key;
  std::string path;  // still percent-encoded
};

// Splits the URI into the project key and the path part; none for a URI of neither form.
std::optional<Target> parse_uri(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::ascii_lower(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  std::string_view path = after.substr(0, after.find_first_of("?#"));
  std::string_view host = authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed host is an IPv6 literal whose colons are not port separators, so it is left whole.
  if (!host.empty() && host.front() != '[') {
    if (auto port = host.rfind(':'); port != std::string_view::npos) host = host.substr(0, port);
  }
  if (scheme == "preview") return Target{std::string(host), path.empty() ? "/" : std::string(path)};
  if (scheme == "http" && host == "preview.localhost") {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Here the key is the first path segment: "/pab/img/a.png" gives the key "pab" and the path
    // "img/a.png", and "/pab" alone gives an empty path that later selects index.html.
    size_t slash = path.find('/');
    std::string_view key = path.substr(0, slash);
    if (key.empty()) return std::nullopt;
    return Target{std::string(key), slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1))};
  }
  return std::nullopt;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Both paths must be canonical, as this compares text alone. The "/" required after the prefix
// keeps "/srv/site2/a" out of the root "/srv/site". The root "/" has its own branch, because the
// character after its prefix is the first letter of a name and not a slash.
bool inside(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The origin that may read this project's answers across origins, or nothing.
std::optional<std::string> allowed_origin(const std::string& origin, const std::string& key) {
  if (origin == kPreviewPageOrigin || origin == "preview://" + key) return origin;
  return std::nullopt;
}

bool parse_u64(std::string_view s, uint64_t& out) {
  // Nineteen digits at most, since 9999999999999999999 still fits in 64 bits while a twenty-digit
  // number may not; this keeps the multiplication below from overflowing.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

PreviewResponse serve_file(const PreviewRequest& request, const std::string& canonical, const PreviewFileOpener& open) {
  int fd = open(canonical);
  if (fd < 0) return preview_response(404, kTextPlain, "nao encontrado");
  // Owns the descriptor from here on, so that the early returns below close it.
  auto file_guard = std::make_shared<PreviewFile>(fd, 0, 0);
  // Asked of the open descriptor and not of the path, so type and size describe the very file that
  // will be read.
  struct stat st {};
  // A folder, a FIFO or a device is not a file to serve (and never waited on).
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return preview_response(404, kTextPlain, "nao encontrado");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  PreviewResponse r = preview_response(200, preview_content_type(canonical), "");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  uint64_t first = 0, length = size;
  if (auto range = parse_byte_range(request.range, size)) {
    if (!range->satisfiable) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    r.status = 206;
    first = range->first;
    // Both ends are inclusive, so "bytes=0-0" is one byte long.
    length = range->last - range->first + 1;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" + std::to_string(size));
  }
  // Offset and length are const in PreviewFile, so a second object takes the descriptor over with
  // the final range; the guard then holds -1 and closes nothing.
  r.file = std::make_shared<PreviewFile>(file_guard->release(), first, length);
  return r;
}

PreviewResponse serve(PreviewRoots& roots, const PreviewRequest& request, const PreviewFileOpener& open) {
  auto target = parse_uri(request.uri);
  if (!target) return preview_response(400, kTextPlain, "origem invalida");
  auto root = roots.find(target->key);
  if (!root) return preview_response(404, kTextPlain, "projeto nao registrado");
  // The decoded bytes are taken as UTF-8 text; a stray byte becomes U+FFFD.
  const std::string decoded = text::lossy_utf8(text::percent_decode(target->path));
  // A file name never holds a NUL byte; the system would cut the path there.
  if (decoded.find('\0') != std::string::npos) return preview_response(404, kTextPlain, "nao encontrado");
  std::string_view rel(decoded);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string joined = *root;
  if (!rel.empty()) {
    if (joined.back() != '/') joined += '/';
    joined += rel;
  }
  // rel.empty() is tested first, so back() is never called on an empty string. A folder gets its
  // index page with or without the trailing slash; "a.txt/" on a plain file becomes
  // "a.txt/index.html", which does not resolve and ends as a 404.
  if (rel.empty() || decoded.back() == '/' || is_folder(joined)) {
    if (joined.back() != '/') joined += '/';
    joined += "index.html";
  }
  // realpath follows symbolic links and removes "..", and fails for a missing file. The
  // containment test has to come after it: a link inside the project that points outside it gets a
  // 403.
  char* resolved = ::realpath(joined.c_str(), nullptr);
  if (!resolved) return preview_response(404, kTextPlain, "nao encontrado");
  std::string canonical(resolved);
  std::free(resolved);
  if (!inside(*root, canonical)) return preview_response(403, kTextPlain, "fora do projeto");
  return serve_file(request, canonical, open);
}

PreviewResponse with_cors(PreviewResponse r, const PreviewRequest& request) {
  // The key of a form-two URI shares one origin with every other project, so
  // only form one's own origin counts as the project's.
  std::string key;
  if (auto target = parse_uri(request.uri)) key = target->key;
  if (auto origin = allowed_origin(request.origin, key)) {
    // preview_response puts two headers in front, so positions 2 and 3 can be filled and the range
    // headers move behind these. Vary tells caches that the answer depends on the Origin header.
    r.headers.insert(r.headers.begin() + 2, {"Access-Control-Allow-Origin", *origin});
    r.headers.insert(r.headers.begin() + 3, {"Vary", "Origin"});
  }
  return r;
}

}  // namespace

PreviewResponse preview_response(int status, std::string content_type, std::string body) {
  PreviewResponse r;
  r.status = status;
  // with_cors inserts after these two and content_type() reads the first, so their number and
  // order matter.
  r.headers = {{"Content-Type", std::move(content_type)}, {"Cache-Control", "no-cache"}};
  r.body = std::move(body);
  return r;
}

PreviewFile::~PreviewFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PreviewResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::optional<ByteRange> parse_byte_range(std::string_view header, uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return std::nullopt;
  std::string_view ranges = header.substr(unit.size());
  while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
  while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last n bytes.
    if (!parse_u64(b, last)) return std::nullopt;
    // "bytes=-0" asks for no bytes and an empty file has none to give; both become a 416, and size
    // - 1 below cannot wrap.
    if (last == 0 || size == 0) return ByteRange{false};
    // With size 1000, "-200" gives 800 to 999, and "-5000" is cut to the size and gives 0 to 999.
    return ByteRange{true, size - std::min(last, size), size - 1};
  }
  if (!parse_u64(a, first)) return std::nullopt;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    // An end before the start, as in "5-2", counts as malformed and so yields the whole file, not
    // a 416.
    if (!parse_u64(b, last) || last < first) return std::nullopt;
    // With size 1000, "900-5000" becomes 900 to 999.
    if (size > 0) last = std::min(last, size - 1);
  }
  // An empty file ends here for any start, since even 0 is not below its size.
  if (first >= size) return ByteRange{false};
  return ByteRange{true, first, last};
}

std::string preview_content_type(std::string_view path) {
  // The search covers the last path segment alone, so the dot in "v1.2/readme" does not count as
  // an extension.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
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
  PreviewRequest request;
  try {
    request.uri = std::string(uri);
  } catch (...) {
    // Empty members need no allocation, so this can be built even when copying the URI ran out of
    // memory.
    return PreviewResponse{500, {}, {}, nullptr};
  }
  return serve_preview_request(roots, request);
}

PreviewResponse serve_preview_request(PreviewRoots& roots, const PreviewRequest& request) noexcept {
  static const PreviewFileOpener kOpen = [](const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO return without waiting for a writer; serve_file then
    // turns it away by its type. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  };
  return serve_preview_request(roots, request, kOpen);
}

PreviewResponse serve_preview_request(PreviewRoots& roots, const PreviewRequest& request,
                                      const PreviewFileOpener& open) noexcept {
  try {
    return with_cors(serve(roots, request, open), request);
  } catch (...) {
    // Out of memory for a large file and the like: say so instead of an empty 200.
    PreviewResponse r;
    // Set before the attempt below, so the status holds even if building the text fails as well.
    r.status = 500;
    try {
      r = preview_response(500, kTextPlain, "erro interno");
    } catch (...) {
    }
    return r;
  }
}

}  // namespace velmor::workspace
