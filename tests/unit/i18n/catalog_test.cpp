/*
 * Checks the built-in translation catalogue, the JSON parser for documents of that shape, and the
 * lookup that turns a locale and a key into text. The catalogue test walks the real texts, the
 * parser test feeds small documents, and the Translate tests pass the locale explicitly, so the
 * current one plays no part in them. The last test sets the current locale and reads it back
 * through tr, so the order of its steps matters and it leaves pt-BR in force.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "app/i18n.h"

using namespace velmor::app;

namespace {

// Collects the names between braces, without the braces. As a set it ignores order and repetition:
// "{a} {b} {a}" gives a and b, and "{}" gives the empty name.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  // Static, so the expression is compiled once although the function runs twice for each key and
  // locale compared.
  static const std::regex re(R"(\{([A-Za-z]*)\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

}  // namespace

// Every locale carries the same 151 keys, each text with the same placeholders
// as its "pt-BR" text, so no caller's argument is lost in another language.
TEST(Catalog, SameKeysAndPlaceholdersInEveryLocale) {
  const Catalog& c = native_catalog();
  // A fourth locale fails here, so none can be added without also joining the comparison below.
  ASSERT_EQ(c.locales.size(), 3u);
  const auto& pt = c.locales.at("pt-BR");
  EXPECT_EQ(pt.size(), 152u);
  std::map<std::string, int> areas;
  // Three parts and letters only: native.error.sessionEnded has the area "error". A digit or a
  // fourth part does not match.
  const std::regex key_form(R"(native\.([a-z]+)\.[a-z][A-Za-z]*)");
  for (const auto& [key, text] : pt) {
    std::smatch m;
    // Must stop the test on failure, since the area is read from m next.
    ASSERT_TRUE(std::regex_match(key, m, key_form)) << key;
    ++areas[m[1]];
    EXPECT_FALSE(text.empty()) << key;
  }
  // A new key has to be counted both here and in the total above. A key moved between areas keeps
  // the total and is noticed only here.
  EXPECT_EQ(
      areas,
      (std::map<std::string, int>{
          {"browser", 3}, {"error", 104}, {"format", 2}, {"menu", 20}, {"notch", 15}, {"quit", 6}, {"terminal", 2}}));
  for (const char* loc : {"en", "es"}) {
    const auto& other = c.locales.at(loc);
    // The loop below finds missing keys only; the equal size rules out extra ones.
    EXPECT_EQ(other.size(), pt.size()) << loc;
    for (const auto& [key, text] : pt) {
      auto it = other.find(key);
      ASSERT_NE(it, other.end()) << loc << " lacks " << key;
      // Sets are compared, so a translation may put its placeholders in another order.
      EXPECT_EQ(placeholders(it->second), placeholders(text)) << loc << " " << key;
    }
  }
}

TEST(Catalog, ParseRejectsDocumentsOfAnotherShape) {
  struct Case {
    const char* doc;
    bool ok;
  };
  // Rejected are a missing or repeated "locales", a wrong type at each of its three levels, a top
  // level that is no object, and a text that breaks off. A locale without texts is accepted.
  for (const Case& c : {
           Case{R"({"locales":{"pt-BR":{"k":"v"}}})", true},
           Case{R"({"generatedBy":7,"defaultLocale":["x"],"locales":{"en":{}}})", true},  // other members skipped
           Case{R"({"locales":{"a":{"k":"v"}},"nested":{"locales":1}})", true},           // only the top level counts
           Case{R"({})", false},
           Case{R"({"locales":{},"locales":{}})", false},
           Case{R"({"locales":[]})", false},
           Case{R"({"locales":{"en":"text"}})", false},
           Case{R"({"locales":{"en":{"k":1}}})", false},
           Case{R"([])", false},
           Case{R"({"locales":)", false},
       }) {
    auto r = parse_catalog(c.doc);
    EXPECT_EQ(r.ok(), c.ok) << c.doc;
  }
  // Acceptance alone does not show that the content was kept, so one text is read back.
  auto r = parse_catalog(R"({"locales":{"es":{"a":"b"}}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->locales.at("es").at("a"), "b");
}

TEST(Translate, LocaleFallbackAndKeys) {
  struct Case {
    const char* locale;
    const char* key;
    const char* text;
  };
  // Letter case, region and surrounding blanks do not matter, an unsupported locale gets the
  // Portuguese text, and an unknown key comes back as its own text.
  for (const Case& c : {
           Case{"EN_us", "native.quit.confirm", "Quit"},
           Case{"es-419", "native.quit.confirm", "Salir"},
           Case{"fr", "native.quit.confirm", "Sair"},
           Case{" en ", "native.error.sessionEnded", "Session ended"},
           Case{"pt-BR", "native.error.sessionEnded", "Sessão encerrada"},
           Case{"es", "native.quit.title", "¿Salir de Velmor?"},
           Case{"en", "native.format.time", "%I:%M %p"},
           Case{"es", "native.no.suchKey", "native.no.suchKey"},
       }) {
    EXPECT_EQ(translate(c.locale, c.key), c.text) << c.locale << " " << c.key;
  }
}

TEST(Translate, Placeholders) {
  struct Case {
    const char* name;
    const char* key;
    TrArgs args;
    const char* text;
  };
  const char* reopened = "native.terminal.reopenedAt";  // "Shell reopened on {date} at {time}"
  // Arguments are applied one after another to the whole text, in the order given. With
  // date={time} first, the text holds {time} twice and the next argument fills both; with time
  // first, the {time} brought in by date stays.
  for (const Case& c : {
           Case{"replaced", "native.quit.openMany", {{"count", "3"}}, "There are 3 open terminals."},
           Case{"missing argument stays literal", "native.quit.openMany", {}, "There are {count} open terminals."},
           Case{"unused argument changes nothing",
                "native.quit.openMany",
                {{"other", "x"}, {"count", "2"}},
                "There are 2 open terminals."},
           Case{"unknown key ignores arguments", "native.none.here", {{"count", "3"}}, "native.none.here"},
           Case{"later argument sees an inserted placeholder",
                reopened,
                {{"date", "{time}"}, {"time", "10:00"}},
                "Shell reopened on 10:00 at 10:00"},
           Case{"earlier argument does not",
                reopened,
                {{"time", "10:00"}, {"date", "{time}"}},
                "Shell reopened on {time} at 10:00"},
           Case{"inserted value is not scanned again",
                reopened,
                {{"date", "{date}{date}"}},
                "Shell reopened on {date}{date} at {time}"},
           Case{"empty name replaces {}", reopened, {{"date", "{}"}, {"", "X"}}, "Shell reopened on X at {time}"},
           Case{"braces without an argument stay",
                reopened,
                {{"date", "{a}"}, {"time", "}{"}},
                "Shell reopened on {a} at }{"},
       }) {
    EXPECT_EQ(translate("en", c.key, c.args), c.text) << c.name;
  }
  // Every occurrence of one placeholder is replaced.
  EXPECT_EQ(translate("en", reopened, {{"date", "{time}/{time}"}, {"time", "9"}}), "Shell reopened on 9/9 at 9");
}

TEST(Locale, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Surrounding white space goes first, then the part before the hyphen or underscore must match
  // as a whole: "en-" gives en, but "enx" gives the default pt-BR.
  for (const Case& c : {
           Case{"en-US", "en"},      Case{"EN_gb", "en"},       Case{" \ten\n ", "en"},
           Case{"en-", "en"},        Case{"en", "en"},          Case{"\u00a0en\u3000", "en"},
           Case{"es", "es"},         Case{"es-419", "es"},      Case{"ES_mx", "es"},
           Case{"pt-BR", "pt-BR"},   Case{"pt_PT", "pt-BR"},    Case{"fr", "pt-BR"},
           Case{"de-DE", "pt-BR"},   Case{"enx", "pt-BR"},      Case{"eng", "pt-BR"},
           Case{"english", "pt-BR"}, Case{"e", "pt-BR"},        Case{"", "pt-BR"},
           Case{"   ", "pt-BR"},     Case{"\u200ben", "pt-BR"},  // a zero-width space is no white space
       }) {
    // The brackets make blank and empty inputs visible in a failure message.
    EXPECT_EQ(normalize_locale(c.in), c.out) << "[" << c.in << "]";
  }
}

TEST(Locale, CurrentLocaleDrivesTr) {
  EXPECT_EQ(set_current_locale("es_AR"), "es");
  EXPECT_EQ(current_locale(), "es");
  EXPECT_EQ(tr("native.quit.cancel"), "Cancelar");
  EXPECT_EQ(tr("native.quit.openMany", {{"count", "4"}}), "Hay 4 terminales abiertos.");
  EXPECT_EQ(set_current_locale("EN"), "en");
  EXPECT_EQ(tr("native.quit.cancel"), "Cancel");
  // An unsupported name does not keep the previous locale: en was in force, and the default
  // replaces it.
  EXPECT_EQ(set_current_locale("xx"), "pt-BR");
  EXPECT_EQ(tr("native.quit.confirm"), "Sair");
}
