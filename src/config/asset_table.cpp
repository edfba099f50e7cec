/*
 * Looks up embedded, Brotli-compressed files by path and turns a request path into a response.
 * serve_asset cleans the path, tries a few keys through AssetTable::get, and picks the content
 * type from the key that was found. For HTML it also runs apply_csp, which writes fresh nonces
 * into the page and returns a policy header naming the same nonces. Body and header therefore
 * belong together and must be sent as a pair.
 */
#include "config/asset_table.h"

#include <algorithm>

#include <brotli/decode.h>
#include <sodium.h>

#include "common/text.h"
#include "config/app_config.h"

namespace velmor::config {

const AssetEntry* AssetTable::find(std::string_view path) const {
  const auto& d = *data_;
  if (d.slots.empty()) return nullptr;
  // The mask works as a remainder only when the number of slots is a power of two: with 8 slots,
  // hash 29 falls in slot 29 & 7 = 5. An empty table has to be turned away first, as its size
  // minus one would wrap around.
  size_t slot = asset_path_hash(path, d.seed) & (d.slots.size() - 1);
  int i = d.slots[slot];
  if (i < 0) return nullptr;
  const AssetEntry& e = d.entries[static_cast<size_t>(i)];
  // Only one slot is looked at, and an unknown path can hash to an occupied one, so the stored
  // path decides.
  return e.path == path ? &e : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = e->size;
  const uint8_t* next_in = e->data;
  BrotliDecoderResult r;
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // The whole input was offered at once, so a decoder still asking for more means cut-off data.
  // That counts as a failure, like corrupt data, and the partial output is dropped.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Yields the stored bytes still compressed, in slot order and not sorted by path. The views point
// at the table's own data.
std::vector<std::pair<std::string_view, std::string_view>> AssetTable::iter() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (int i : data_->slots) {
    if (i < 0) continue;
    const auto& e = data_->entries[static_cast<size_t>(i)];
    out.emplace_back(e.path, std::string_view(reinterpret_cast<const char*>(e.data), e.size));
  }
  return out;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view html_path) const {
  std::vector<std::string> out;
  for (auto h : data_->script_hashes)
    if (!h.empty()) out.emplace_back(h);
  // Both pages carry no hashes of their own; other paths add nothing either.
  (void)html_path;
  return out;
}

std::string content_type_for(std::string_view path) {
  // The extension is matched in lower case only; "PNG" or a path without a dot gets the general
  // binary type.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

namespace {

uint64_t random_u64() {
  uint64_t v;
  randombytes_buf(&v, sizeof v);
  return v;
}

// Replaces each placeholder with a fresh nonce; returns the nonces in order.
std::vector<uint64_t> replace_nonces(std::string& html, std::string_view placeholder) {
  std::vector<uint64_t> nonces;
  size_t pos = 0;
  while ((pos = html.find(placeholder, pos)) != std::string::npos) {
    uint64_t n = random_u64();
    std::string text = std::to_string(n);
    html.replace(pos, placeholder.size(), text);
    // Continues after the inserted number, so each placeholder gets its own nonce and new text is
    // not searched.
    pos += text.size();
    nonces.push_back(n);
  }
  return nonces;
}

void add_sources(std::vector<std::string>& sources, const std::vector<uint64_t>& nonces,
                 const std::vector<std::string>& hashes) {
  // Keeps the page's own files loadable even if the directive had no sources before.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
  for (auto n : nonces) sources.push_back("'nonce-" + std::to_string(n) + "'");
  for (auto& h : hashes) sources.push_back(h);
}

}  // namespace

std::string apply_csp(std::string& html, const std::vector<std::string>& script_hashes) {
  auto policy = production_csp();
  std::map<std::string, std::vector<std::string>> directives;
  for (const auto& [name, sources] : policy) {
    std::vector<std::string> list;
    for (std::string_view source : text::split_nonempty(sources, ' ')) list.emplace_back(source);
    directives[name] = std::move(list);
  }
  auto script_nonces = replace_nonces(html, kScriptNoncePlaceholder);
  if (!script_nonces.empty() || !script_hashes.empty())
    add_sources(directives["script-src"], script_nonces, script_hashes);
  auto style_nonces = replace_nonces(html, kStyleNoncePlaceholder);
  // Browsers ignore 'unsafe-inline' once a directive lists a nonce, so adding none when the page
  // has no style placeholder keeps its inline styles working.
  if (!style_nonces.empty()) add_sources(directives["style-src"], style_nonces, {});
  std::string header;
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    for (const auto& s : sources) header += " " + s;
  }
  return header;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  // The query and fragment are cut before decoding, so an escaped "%3F" remains part of the file
  // name.
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Decoding can produce bytes that are not UTF-8, so the lossy conversion has to come second.
  std::string path = text::lossy_utf8(text::percent_decode(p));
  if (path.empty())
    path = "index.html";
  else if (path[0] == '/')
    path.erase(0, 1);
  // For "/docs/" the keys are "/docs", "/docs.html", "/docs/index.html" and last "/index.html", so
  // an unknown path receives the main page. If that is absent too, key and body stay empty.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  AssetResponse r;
  for (const auto& key : candidates) {
    auto body = table.get(key);
    if (!body) continue;
    r.key = key;
    r.body = std::move(*body);
    break;
  }
  // Uses the key that was found, not the request, so "/docs" answered by "/docs.html" is still
  // sent as HTML.
  r.content_type = content_type_for(r.key);
  if (r.key.size() >= 5 && r.key.compare(r.key.size() - 5, 5, ".html") == 0) {
    r.content_type = "text/html";
    r.csp = apply_csp(r.body, table.csp_hashes(r.key));
  }
  return r;
}

}  // namespace velmor::config
