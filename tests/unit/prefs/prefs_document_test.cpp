/*
 * Checks the preferences document in both directions, without a dispatcher or a state object. JSON
 * text or values are read into Preferences, and Preferences are written back as text. Where a
 * whole document is expected, the test starts from default_preferences() and changes only the
 * named members, so an unwanted change elsewhere fails the comparison too. The writing tests
 * compare bytes with a golden file and then read the output again, which ties writer and reader
 * together.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "fakes/temp_home.h"
#include "prefs/desktop_name.h"
#include "common/json_writer.h"
#include "prefs/prefs_reader.h"
#include "prefs/prefs_writer.h"

using namespace velmor::prefs;
using nlohmann::json;

namespace {

// The text goes through json::parse first, so only the step from value to Preferences is tested;
// input that is not JSON would throw here. An accepted document gives "<ok>", which matches no
// expected message.
std::string error_from_value(const std::string& text) {
  auto r = preferences_from_value(json::parse(text));
  return r.ok() ? "<ok>" : velmor::error_text(r.error());
}

// The wording counts beyond this test: the command tests expect the same texts behind their
// "invalid args" prefix. Structs may also be given as arrays, filled by position, so nine elements
// at the top level or two in the window section are refused as too long.
TEST(PrefsReader, ValueErrorsCarryTheReadersMessage) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct Preferences)"},
      {"null", "invalid type: null, expected struct Preferences"},
      {R"({"appearance": null})", "invalid type: null, expected a string"},
      {R"({"terminal": {"args": null}})", "invalid type: null, expected a sequence"},
      {R"({"terminal": "bash"})", R"(invalid type: string "bash", expected struct TerminalPreferences)"},
      {R"({"projectRoots": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"window": {"backdrop": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"window": {"backdrop": null}})", "invalid type: null, expected a string"},
      {R"({"network": {"requireApproval": "x"}})", R"(invalid type: string "x", expected a boolean)"},
      {R"({"notch": {"watchLimit": "0.5"}})", R"(invalid type: string "0.5", expected f64)"},
      {R"({"notch": {"hideDefaultWhenDuplicate": null}})", "invalid type: null, expected a boolean"},
      {R"({"notch": {"visibility": "Hidden"}})",
       "unknown variant `Hidden`, expected one of `open`, `collapsed`, `hidden`"},
      {R"({"notch": {"visibility": {"hidden": 1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"notch": {"visibility": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"notch": {"visibility": {"open": null, "hidden": null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"notch": {"visibility": 3}})", "invalid type: integer `3`, expected string or map"},
      {R"({"notch": {"resetTimeFormat": "later"}})", "unknown variant `later`, expected `automatic` or `remaining`"},
      {R"({"notch": {"profiles": []}})", "invalid type: sequence, expected a map"},
      {R"({"notch": {"profiles": {"a": 5}}})", "invalid type: integer `5`, expected struct ProfilePreference"},
      {R"({"notch": {"alerts": {"reset": 1}}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"agents": {"activeProfile": {"claude": null}}})", "invalid type: null, expected a string"},
      {R"(["s", {}, [], {}, {}, {}, {}, {}, {}])", "invalid length 9, expected fewer elements in array"},
      {R"({"window": ["solid", "extra"]})", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_from_value(c.input), c.message) << c.input;
}

// A missing member keeps its default, and an unknown one is skipped even when it is repeated. A
// repeated known member is refused instead, as the next test shows.
TEST(PrefsReader, LenientReadingKeepsDefaultsAndSkipsUnknownKeys) {
  const Preferences d = default_preferences();
  struct Case {
    const char* text;
    std::function<void(Preferences&)> expect_change;  // applied to the defaults
  } cases[] = {
      {"{}", [](Preferences&) {}},
      {"[]", [](Preferences&) {}},
      {" \t\r\n{}\n ", [](Preferences&) {}},
      {R"(["dark"])", [](Preferences& p) { p.appearance = "dark"; }},
      {R"({"unknown": {"x": [1]}, "unknown": 2, "terminal": {"zzz": null, "shell": null}})", [](Preferences&) {}},
      {R"({"terminal": {"shell": "/bin/zsh", "args": ["-l"], "lang": "", "pathPrefix": ["/opt/bin", "/opt/bin"]}})",
       [](Preferences& p) {
         p.terminal.shell = "/bin/zsh";
         p.terminal.args = {"-l"};
         p.terminal.lang = "";
         p.terminal.pathPrefix = {"/opt/bin", "/opt/bin"};
       }},
      {R"({"notch": {"alerts": {"reset": true}}})", [](Preferences& p) { p.notch.alerts.reset = true; }},
      {R"({"notch": {"profiles": {"x": {}, "y": [false]}}})",
       [](Preferences& p) {
         p.notch.profiles["x"] = ProfilePreference{};
         // The array form fills members by position: [false] sets enabled, while alias and muted
         // keep their defaults.
         p.notch.profiles["y"] = ProfilePreference{false, std::nullopt, false};
       }},
      // The profile map is a map: a repeated key replaces the earlier entry.
      {R"({"notch": {"profiles": {"a": {"enabled": false}, "a": {"muted": true}}}})",
       [](Preferences& p) {
         // The later entry is not merged with the earlier one: enabled is true again although the
         // first "a" said false.
         p.notch.profiles["a"] = ProfilePreference{true, std::nullopt, true};
       }},
      {R"({"notch": {"watchLimit": 2, "criticalLimit": -1}})",
       [](Preferences& p) {
         // Integers are accepted for these doubles and no range is enforced: 2 is stored as 2.0
         // and -1 as -1.0.
         p.notch.watchLimit = 2.0;
         p.notch.criticalLimit = -1.0;
       }},
      {R"({"notch": {"visibility": {"hidden": null}, "resetTimeFormat": "remaining"}})",
       [](Preferences& p) {
         // A map with one key and a null value selects the same variant as the plain string would.
         p.notch.visibility = NotchVisibility::Hidden;
         p.notch.resetTimeFormat = ResetTimeFormat::Remaining;
       }},
      {R"({"window": {"backdrop": "Solid"}, "agents": {"activeProfile": {"codex": "codex-work"}}})",
       [](Preferences& p) {
         // The reader keeps the backdrop text as given, capital letter included.
         p.window.backdrop = "Solid";
         p.agents.activeProfile.codex = "codex-work";
       }},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so edits cannot leak into the next case.
    Preferences want = d;
    c.expect_change(want);
    auto got = preferences_from_text(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << velmor::error_text(got.error());
    EXPECT_EQ(*got, want) << c.text;
  }
}

// Some of these are broken JSON. Others are refused although a looser parser might let them pass:
// a byte-order mark, the invalid byte 0xFF in a string, a repeated known member at any depth
// shown, and 1e400, which lies beyond the largest double of about 1.8e308.
TEST(PrefsReader, FileTextThatIsNotOneCleanDocumentIsRefused) {
  for (const char* text : {
           "{",
           "{} {}",
           "{} x",
           "{\"a\": 1,}",
           "{} // comment",
           "\xEF\xBB\xBF{}",
           "{\"appearance\": \"\xff\"}",
           "{\"appearance\": \"a\", \"appearance\": \"b\"}",
           "{\"notch\": {\"alerts\": {\"reset\": true, \"reset\": false}}}",
           "{\"notch\": {\"watchLimit\": 1e400}}",
           "",
       }) {
    EXPECT_FALSE(preferences_from_text(text).ok()) << text;
  }
  // Text is read so that a repeated member stays visible and can be named, rather than the last
  // value silently winning.
  auto dup = preferences_from_text(R"({"appearance": "a", "appearance": "b"})");
  EXPECT_EQ(velmor::error_text(dup.error()), "duplicate field `appearance`");
}

// The name is trimmed, control characters inside it become spaces, and the result is cut to 48
// characters. If nothing remains, the default name is used. For example, 47 letters plus " b" make
// 49 characters; the cut leaves a space at the end, which is dropped too, so 47 letters remain.
TEST(PrefsReader, DesktopNameFollowsTheNameRule) {
  const std::string forty_eight_a(48, 'a');
  std::string accented;
  // Each U+00E9 takes two bytes, so this text has 96 bytes and still fits: the limit counts
  // characters, not bytes.
  for (int i = 0; i < 48; ++i) accented += "\xC3\xA9";  // 48 times U+00E9
  // The literal with U+0085 is split in two because a hex escape takes in every hex digit after
  // it, and "b" is one.
  struct Case {
    json name;
    std::string want;
  } cases[] = {
      {"\tStudio Mac\n", "Studio Mac"},
      {"a\tb", "a b"},
      {"a\xC2\x85"
       "b",
       "a b"},  // U+0085 between two letters
      {"", default_desktop_name()},
      {"   ", default_desktop_name()},
      {"\xE3\x80\x80", default_desktop_name()},  // U+3000 only
      {nullptr, default_desktop_name()},
      {std::string(60, 'a'), forty_eight_a},
      {std::string(47, 'a') + " b", std::string(47, 'a')},  // cut ends in a space
      {accented + "\xC3\xA9", accented},
  };
  for (const auto& c : cases) {
    json v = {{"network", {{"desktopName", c.name}, {"keepAwakeWhilePaired", true}}}};
    auto p = preferences_from_value(v);
    ASSERT_TRUE(p.ok()) << v.dump();
    EXPECT_EQ(p->network.desktopName, c.want) << v.dump();
    // A sibling member is set as well, to show that replacing the name leaves the rest of the
    // section as sent.
    EXPECT_TRUE(p->network.keepAwakeWhilePaired);
  }
}

// The phone sees this computer by its host name.
TEST(PrefsReader, DefaultDesktopNameIsTheHostName) {
  // One byte of the zeroed buffer is held back from gethostname, so the text is terminated even if
  // the name is cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(default_desktop_name(), desktop_name_from_host(host));
  // A host name that is empty, null or not valid UTF-8 gives "Velmor". In the last case 0xC3 opens
  // a two-byte character that never ends.
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"studio-pc", "studio-pc"}, {" lab\t", "lab"}, {"", "Velmor"}, {nullptr, "Velmor"}, {"bad\xC3", "Velmor"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_name_from_host(c.host), c.want) << (c.host ? c.host : "<none>");
}

TEST(PrefsReader, NotchSectionAndVisibilityAlone) {
  auto n = deserialize_notch_preferences(json::parse(R"({"order": ["codex", "claude"], "watchLimit": 0.25})"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->order, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(n->watchLimit, 0.25);
  // A member left out of the section keeps its default here too, which is true for this one.
  EXPECT_TRUE(n->hideDefaultWhenDuplicate);
  EXPECT_FALSE(deserialize_notch_preferences(json::parse(R"({"order": "x"})")).ok());

  EXPECT_EQ(*deserialize_notch_visibility("collapsed"), NotchVisibility::Collapsed);
  EXPECT_EQ(*deserialize_notch_visibility(json{{"hidden", nullptr}}), NotchVisibility::Hidden);
  // Variant names are matched with case, so "HIDDEN" is refused although "hidden" is accepted.
  EXPECT_FALSE(deserialize_notch_visibility("HIDDEN").ok());
  EXPECT_FALSE(deserialize_notch_visibility(true).ok());
}

TEST(PrefsWriter, DefaultDocumentMatchesTheGoldenFileByteForByte) {
  std::string golden = velmor::fakes::TempHome::read(std::string(VELMOR_FIXTURES) + "/prefs/default_preferences.json");
  ASSERT_FALSE(golden.empty());
  // The golden file was made on a machine named "Velmor"; the name is this machine's.
  const std::string named_here = "\"desktopName\": " + json(default_desktop_name()).dump();
  const size_t at = golden.find("\"desktopName\": \"Velmor\"");
  // The search must succeed, because replace() with npos as its position would throw.
  ASSERT_NE(at, std::string::npos);
  golden.replace(at, std::string("\"desktopName\": \"Velmor\"").size(), named_here);
  EXPECT_EQ(preferences_file_text(default_preferences()), golden);
  // The file ends right after the closing brace, with no newline.
  EXPECT_EQ(golden.back(), '}');
  // The compact form is the same document without any white space.
  std::string compact;
  // Spaces inside a string belong to the text and are kept; those outside are layout and are
  // dropped. Looking back one character to spot an escaped quote is enough as long as no string in
  // the golden file ends in a backslash.
  bool in_string = false;
  for (size_t i = 0; i < golden.size(); ++i) {
    char c = golden[i];
    if (c == '"' && (i == 0 || golden[i - 1] != '\\')) in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) compact += c;
  }
  EXPECT_EQ(serialize_preferences(default_preferences()), compact);
}

// Byte order puts capitals first: "B" is 0x42, "a" is 0x61 and "b" is 0x62, whatever the order of
// insertion.
TEST(PrefsWriter, ProfileKeysInByteOrderAndTextsEscaped) {
  Preferences p = default_preferences();
  p.notch.profiles["b"] = ProfilePreference{};
  p.notch.profiles["a"] = ProfilePreference{false, "Work", true};
  p.notch.profiles["B"] = ProfilePreference{};
  // The quote, backslash, newline and control byte must be escaped; the slash and U+00E9 are
  // written unchanged.
  p.appearance = "q\"b\\s\n\x01/\xC3\xA9";
  const std::string notch = serialize_notch_prefs(p.notch);
  EXPECT_LT(notch.find("\"B\":"), notch.find("\"a\":"));
  EXPECT_LT(notch.find("\"a\":"), notch.find("\"b\":"));
  EXPECT_NE(notch.find(R"("a":{"enabled":false,"alias":"Work","muted":true})"), std::string::npos);
  EXPECT_NE(notch.find(R"("b":{"enabled":true,"alias":null,"muted":false})"), std::string::npos);
  const std::string text = serialize_preferences(p);
  // rfind with position 0 can match only at the start, so this also fixes appearance as the first
  // member.
  EXPECT_EQ(text.rfind("{\"appearance\":\"q\\\"b\\\\s\\n\\u0001/\xC3\xA9\",", 0), 0u) << text;
  // What is written reads back as the same document.
  EXPECT_EQ(*preferences_from_text(preferences_file_text(p)), p);
  EXPECT_EQ(*preferences_from_text(text), p);
}

// Whole numbers keep ".0" in plain form. The exponent form appears at 1e16 and at 1e-7, while 1e15
// and 0.000123 are still written out.
TEST(PrefsWriter, NumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {0.7, "0.7"},
      {2.0, "2.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},
      {0.000123, "0.000123"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmor::format_f64(c.value), c.text);
    // The short form must still parse to the identical double. Since -0.0 equals 0.0, only the
    // text comparison above checks the sign of zero.
    EXPECT_EQ(std::stod(velmor::format_f64(c.value)), c.value) << c.text;
  }
  Preferences p = default_preferences();
  p.notch.watchLimit = 2;
  EXPECT_NE(serialize_preferences(p).find("\"watchLimit\":2.0,"), std::string::npos);
}

}  // namespace
