/*
 * Decides whether a release manifest offers something to install and whether an address may be
 * used. read_manifest compares versions first and only for a higher one requires the platform
 * entry, passes its url through address_refusal and takes the package kind from the url's ending.
 * A manifest that is not newer is a success with an empty value, while an unusable one gives an
 * error text. No state is kept between calls.
 */
#include "updater/manifest.h"

#include <algorithm>

#include "common/text.h"

namespace velmor::updater {

namespace {

bool loopback_host(std::string_view host) {
  if (host == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0;
  size_t start = 0;
  // Takes one part per round. "127..0.1" is refused at its empty part, "localhost" at its letters,
  // and "127.0.1" by the count of parts at the end.
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view p = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // At most three digits get this far, so stoi can neither throw nor overflow.
    int v = std::stoi(std::string(p));
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The host of an http(s) address with its port removed; empty when unreadable.
std::string_view host_of(std::string_view url, size_t scheme_len) {
  std::string_view rest = url.substr(scheme_len);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return {};  // no user part
  // An IPv6 host holds colons itself, so it is cut at the bracket: [::1]:8080 gives [::1], the
  // form loopback_host compares with.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::optional<PackageKind> kind_of(std::string_view url) {
  // The query and fragment are cut off and case is ignored, so app.AppImage?x=1 still counts as an
  // AppImage.
  std::string path = text::ascii_lower(url.substr(0, url.find_first_of("?#")));
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends(".appimage")) return PackageKind::AppImage;
  if (ends(".tar.zst")) return PackageKind::Archive;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> address_refusal(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "the address " + std::string(url) + " holds spaces or control characters";
  std::string head = text::ascii_lower(url.substr(0, 8));
  if (head.rfind("https://", 0) == 0) {
    if (host_of(url, 8).empty()) return "the address " + std::string(url) + " has no host";
    return std::nullopt;
  }
  if (head.rfind("http://", 0) == 0 && loopback_host(host_of(url, 7))) return std::nullopt;
  return "the address " + std::string(url) + " is not HTTPS";
}

// Looks at the scheme alone. The answer holds only for an address that address_refusal has
// allowed, as that leaves plain HTTP to loopback hosts.
bool is_loopback_http(std::string_view url) { return text::ascii_lower(url.substr(0, 7)) == "http://"; }

Result<std::optional<Release>> read_manifest(std::string_view text, const Version& current) {
  using R = Result<std::optional<Release>>;
  // The last argument turns parse exceptions off; broken JSON then comes back as a discarded
  // value.
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return R::fail_text("the release manifest is not a JSON object");
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string()) return R::fail_text("the release manifest has no version");
  auto version = parse_version(v->get<std::string>());
  if (!version)
    return R::fail_text("the release manifest's version " + v->get<std::string>() + " is not a semantic version");
  // Only a higher version is an update: never a downgrade.
  if (compare(*version, current) <= 0) return std::optional<Release>();

  Release r;
  r.version = *version;
  r.version_text = v->get<std::string>();
  // Notes and date are optional: when missing or not a string they stay empty and the release is
  // still offered.
  if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) r.notes = n->get<std::string>();
  if (auto d = doc.find("pub_date"); d != doc.end() && d->is_string()) r.date = d->get<std::string>();
  auto platforms = doc.find("platforms");
  // `contains` has to come before [], which would insert a missing key into this non-const object.
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(kPlatformKey) ||
      !(*platforms)[kPlatformKey].is_object())
    return R::fail_text(std::string("the release manifest has no entry for ") + kPlatformKey);
  const auto& entry = (*platforms)[kPlatformKey];
  auto url = entry.find("url");
  auto sig = entry.find("signature");
  if (url == entry.end() || !url->is_string() || url->get<std::string>().empty())
    return R::fail_text(std::string("the release manifest's ") + kPlatformKey + " entry has no url");
  if (sig == entry.end() || !sig->is_string() || sig->get<std::string>().empty())
    return R::fail_text(std::string("the release manifest's ") + kPlatformKey + " entry has no signature");
  r.url = url->get<std::string>();
  r.signature = sig->get<std::string>();
  if (auto why = address_refusal(r.url)) return R::fail_text("the package address is refused: " + *why);
  auto kind = kind_of(r.url);
  if (!kind) return R::fail_text("the package " + r.url + " is neither an .AppImage nor a .tar.zst");
  r.kind = *kind;
  // Moved only now, because `url`, `sig` and `entry` refer into `doc`.
  r.raw = std::move(doc);
  return std::optional<Release>(std::move(r));
}

}  // namespace velmor::updater
