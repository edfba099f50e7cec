/*
 * Turns a text key into a message in the user's language. The embedded catalog is parsed once and
 * only read afterwards, so the one piece of shared state that changes is the atomic index of the
 * current locale. tr() takes the locale from that index, and translate() normalises it, looks the
 * key up there and then in the default locale, and fills in the placeholders.
 */
#include "app/i18n.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/crash_report.h"
#include "common/text.h"

namespace velmor::app {

extern const unsigned char kNativeCatalogData[];
extern const std::size_t kNativeCatalogSize;

namespace {

// Only results of locale_index() are stored here, so current_locale() can index the array without
// a range check. Relaxed order is enough because no other data is published through this value.
std::atomic<int> g_current_locale{0};  // index into kSupportedLocales

int locale_index(std::string_view canonical) {
  for (size_t i = 0; i < kSupportedLocales.size(); ++i)
    if (kSupportedLocales[i] == canonical) return static_cast<int>(i);
  return 0;
}

// Null means that either the locale or the key is absent. The pointer refers into `c`, so it holds
// only while the catalog stays unchanged.
const std::string* find_text(const Catalog& c, std::string_view locale, const std::string& key) {
  auto loc = c.locales.find(std::string(locale));
  if (loc == c.locales.end()) return nullptr;
  auto it = loc->second.find(key);
  return it == loc->second.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view normalize_locale(std::string_view locale) {
  std::string_view t = text::trim_white_space(locale);
  std::string s(t);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  // The hyphen is part of the match, so " EN_us " becomes "en-us" and gives "en", while "eng"
  // falls through to the default. The returned views point at the constant array, not at the local
  // `s`.
  if (s == "en" || (s.size() >= 3 && s.compare(0, 3, "en-") == 0)) return kSupportedLocales[1];
  if (s == "es" || (s.size() >= 3 && s.compare(0, 3, "es-") == 0)) return kSupportedLocales[2];
  return kSupportedLocales[0];
}

std::string_view set_current_locale(std::string_view locale) {
  std::string_view canonical = normalize_locale(locale);
  g_current_locale.store(locale_index(canonical), std::memory_order_relaxed);
  return canonical;
}

std::string current_locale() {
  int i = g_current_locale.load(std::memory_order_relaxed);
  return std::string(kSupportedLocales[static_cast<size_t>(i)]);
}

Result<Catalog> parse_catalog(std::string_view document) {
  using nlohmann::json;
  int locales_members = 0;
  json doc;
  try {
    // The parsed object keeps a single member per name, so a repeated "locales" can only be
    // noticed while parsing. Depth 1 limits the count to keys of the outermost object; a "locales"
    // nested deeper is not counted.
    doc = json::parse(document.begin(), document.end(), [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1 && parsed == "locales") ++locales_members;
      return true;
    });
  } catch (const json::exception& e) {
    return Result<Catalog>::fail_text(e.what());
  }
  if (!doc.is_object()) return Result<Catalog>::fail_text("the document is not an object");
  if (locales_members != 1)
    return Result<Catalog>::fail_text(locales_members == 0 ? "missing field `locales`" : "duplicate field `locales`");
  // The count above guarantees that the member exists; on a missing key this operator would insert
  // a null.
  const json& locales = doc["locales"];
  if (!locales.is_object()) return Result<Catalog>::fail_text("`locales` is not an object");
  Catalog c;
  for (const auto& [name, texts] : locales.items()) {
    if (!texts.is_object()) return Result<Catalog>::fail_text("locale " + name + " is not an object");
    auto& map = c.locales[name];
    for (const auto& [key, text] : texts.items()) {
      if (!text.is_string()) return Result<Catalog>::fail_text("text of " + key + " in " + name + " is not a string");
      map[key] = text.get<std::string>();
    }
  }
  return c;
}

namespace {
Catalog load_catalog() {
  auto parsed = parse_catalog(std::string_view(reinterpret_cast<const char*>(kNativeCatalogData), kNativeCatalogSize));
  if (!parsed.ok()) panic("catalogo nativo gerado por tools/i18n/native-catalog: " + error_text(parsed.error()));
  Catalog c;
  c.locales.swap(parsed->locales);
  return c;
}
}  // namespace

const Catalog& native_catalog() {
  // Parsed once, at the first lookup; lookups arriving meanwhile wait for it.
  static const Catalog catalog = load_catalog();
  return catalog;
}

std::string translate(std::string_view locale, std::string_view key, const TrArgs& args) {
  const Catalog& c = native_catalog();
  const std::string k(key);
  const std::string* tmpl = find_text(c, normalize_locale(locale), k);
  if (!tmpl) tmpl = find_text(c, kSupportedLocales[0], k);
  if (!tmpl) return k;
  std::string text = *tmpl;
  // A value put in early is scanned again for later names: "{a}" with a = "{b}" and then b = "x"
  // ends as "x".
  for (const auto& [name, value] : args) text::replace_all(text, "{" + name + "}", value);
  return text;
}

std::string tr(std::string_view key) { return translate(current_locale(), key); }
std::string tr(std::string_view key, const TrArgs& args) { return translate(current_locale(), key, args); }

}  // namespace velmor::app
