/*
 * Assembles the program's built-in configuration into one heap-allocated context.
 * build_app_context starts from default-filled structures, adds the window, both content policies,
 * icon names and updater settings, then checks the development address and parses the version
 * before drawing the icon and building the allowlist. A failed check throws, so a caller never
 * receives a half-filled context.
 */
#include "config/app_config.h"

#include <stdexcept>

#include "config/build_settings.h"

namespace velmor::config {

// Accepts exactly three dot-separated numbers without leading zeros: "0.2.5" gives 0, 2 and 5,
// while "01.2.3" and "1.2" are refused. out is written only on success.
bool parse_semver(const std::string& text, SemVer& out) {
  uint64_t parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    if (text[i] == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') return false;
    uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + static_cast<uint64_t>(text[i++] - '0');
    parts[k] = v;
    if (k < 2) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // Anything after the third number is refused, so "1.2.3-beta" fails here with i at 5.
  if (i != text.size()) return false;
  out = {parts[0], parts[1], parts[2]};
  return true;
}

std::map<std::string, std::string> production_csp() {
  return {
      {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"frame-src", "'self' blob: preview: http://preview.localhost"},
      {"img-src", "'self' data: blob:"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
}

// Differs from the production policy by admitting loopback HTTP sources for default, font, image,
// script and style, and by allowing inline and evaluated script.
std::map<std::string, std::string> development_csp() {
  return {
      {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*"},
      {"default-src", "'self' http://127.0.0.1:*"},
      {"font-src", "'self' data: http://127.0.0.1:*"},
      {"frame-src", "'self' blob: preview: http://preview.localhost"},
      {"img-src", "'self' data: blob: http://127.0.0.1:*"},
      {"script-src", "'self' 'unsafe-inline' 'unsafe-eval' http://127.0.0.1:*"},
      {"style-src", "'self' 'unsafe-inline' http://127.0.0.1:*"},
      {"worker-src", "'self' blob:"},
  };
}

namespace {

// The program's mark: a rounded plum square with a light "V", drawn at build time
// into the 32x32 window icon.
std::vector<uint8_t> make_icon() {
  std::vector<uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
      // dx and dy are zero except within four pixels of an edge, so only corners can exceed the
      // radius. Pixel (1,1) gives 9 + 9 = 18 and stays transparent; (2,2) gives 8 and is filled.
      int dx = x < 4 ? 4 - x : x > 27 ? x - 27 : 0;
      int dy = y < 4 ? 4 - y : y > 27 ? y - 27 : 0;
      if (dx * dx + dy * dy > 16) continue;
      p[0] = 0x37, p[1] = 0x11, p[2] = 0x2F, p[3] = 0xFF;
      // The "V": two strokes meeting at the bottom centre.
      double t = (y - 7) / 18.0;
      if (t >= 0 && t <= 1) {
        // The stroke centres run from 8 and 23 at row 7 to 15.5 for both at row 25. Halfway, at
        // row 16, they are 11.75 and 19.25, which lights columns 11 to 13 and 18 to 20.
        double left = 8 + t * 7.5, right = 23 - t * 7.5;
        if ((x >= left - 1.5 && x <= left + 1.5) || (x >= right - 1.5 && x <= right + 1.5))
          p[0] = 0xE5, p[1] = 0x8F, p[2] = 0xC9;
      }
    }
  return px;
}

}  // namespace

std::unique_ptr<AppContext> build_app_context(AssetTable assets) {
  // The arguments follow the order of AppContext's fields, so reordering those fields means
  // changing this call too.
  auto ctx =
      std::make_unique<AppContext>(AppConfig{}, PackageInfo{}, std::vector<uint8_t>{}, CommandAllowlist{}, assets);
  AppConfig& c = ctx->config;
  c.windows.push_back(WindowConfig{});
  c.csp = production_csp();
  c.dev_csp = development_csp();
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_bin = {"binaries/velmor-tunnel"};
  c.updater.endpoints = {kUpdateEndpoint1, kUpdateEndpoint2};
  c.updater.pubkey = kUpdatePubkey;
  if (c.dev_url.rfind("http://", 0) != 0) throw std::runtime_error("development server address does not parse");
  // The package version is taken from the configuration's text, so the two cannot drift apart.
  if (!parse_semver(c.version, ctx->package.version)) throw std::runtime_error("version does not parse");
  ctx->icon_rgba = make_icon();
  ctx->allowlist = build_allowlist();
  return ctx;
}

}  // namespace velmor::config
