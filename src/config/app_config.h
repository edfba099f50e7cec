// The configuration compiled into the program: identity, the one window, the
// page's content security policies, development and packaging settings, updater.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/allowlist.h"
#include "config/asset_table.h"

namespace velmor::config {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Velmor";
  bool create = true;
  double width = 440, height = 320;
  double min_width = 440, min_height = 320;
  bool resizable = false;
  bool minimizable = true, maximizable = true, closable = true;
  bool decorations = false;
  bool transparent = true;
  bool shadow = true;
  uint8_t background[4] = {0x37, 0x11, 0x2F, 0xFF};
  bool visible = true;
  bool focus = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool incognito = false;  // storage lasts from one run to the next
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool javascript = true;
  bool autofill = true;
  bool center = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public key's two-line text form
  std::string windows_install_mode = "passive";
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};
bool parse_semver(const std::string& text, SemVer& out);

struct AppConfig {
  std::string product_name = "Velmor";
  std::string version = "0.2.5";
  std::string identifier = "com.halventlab.velmor";
  std::vector<WindowConfig> windows;
  std::map<std::string, std::string> csp;      // production policy
  std::map<std::string, std::string> dev_csp;  // development policy
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::string dev_url = "http://127.0.0.1:1420/";
  std::string frontend_dist = "../dist";
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  UpdaterConfig updater;
};

struct PackageInfo {
  std::string name = "Velmor";
  SemVer version;
  std::string authors = "Halvent";
  std::string description = "Velmor desktop terminal studio";
  std::string crate_name = "velmor-desktop";
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::vector<uint8_t> icon_rgba;  // 32x32 RGBA, 4,096 bytes
  CommandAllowlist allowlist;
  AssetTable assets;
};

std::map<std::string, std::string> production_csp();
std::map<std::string, std::string> development_csp();

// Builds the whole context around the embedded asset table. Reads no file and
// no environment variable.
std::unique_ptr<AppContext> build_app_context(AssetTable assets);

}  // namespace velmor::config
