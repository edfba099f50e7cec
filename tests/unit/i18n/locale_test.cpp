/*
 * Checks where the locale comes from at startup and how a change of it is saved. Startup takes the
 * file "language" in the data folder, then the system language, then pt-BR; the system language is
 * itself read from environment variables. The command tests go the other way: they set a locale,
 * inspect the file it leaves and load it as the next start would. The current locale belongs to
 * the whole process, so several steps first set another value to show that a load really changed
 * it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "app/locale.h"
#include "app/log.h"
#include "fakes/fake_app.h"
#include "fakes/scoped_env.h"
#include "forked_child_support.h"

using namespace velmor;
using namespace velmor::app;
using velmor::testing::read_all;
using velmor::testing::run_in_child;
using velmor::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces what the file held. The temporary stream closes at
// the end of its statement, so the file is complete on return.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

TEST(StartupLocale, FileThenSystemThenDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> system;
    const char* chosen;
  };
  // A file with readable, non-blank content settles the matter even if its name is unsupported:
  // "xx" gives pt-BR although the system says en_US. Only blank, undecodable or absent files pass
  // the choice on.
  for (const Case& c : {
           Case{"file with blanks and a line end", " en \r\n", "es_ES", "en"},
           Case{"empty file defers to the system", "", "es-ES", "es"},
           Case{"white space only defers too", " \n\t", "en_US", "en"},
           Case{"unsupported name in the file still wins", "xx", "en_US", "pt-BR"},
           Case{"file not UTF-8 counts as absent", std::string("en\xff"), "es", "es"},
           Case{"no file: the first system language only", std::nullopt, "fr-FR", "pt-BR"},
           Case{"no file, no system language", std::nullopt, std::nullopt, "pt-BR"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // No value means no file at all, which is a different case from an empty file.
    if (c.file) write(dir.path() / "language", *c.file);
    set_current_locale(std::string(c.chosen) == "es" ? "en" : "es");  // anything but the outcome
    load_startup_locale_from(dir.path(), c.system);
    EXPECT_EQ(current_locale(), c.chosen);
  }
  // Without a data folder nothing is asked at all and the locale stays.
  set_current_locale("es");
  // The "en" passed here would show up in the result if the system language were still used.
  load_startup_locale_from(Result<fs::path>::fail_text("unknown path"), std::string("en"));
  EXPECT_EQ(current_locale(), "es");
}

TEST(StartupLocale, SystemLanguageFromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> expected;
  };
  // The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG. LANGUAGE is a colon list whose first
  // non-empty entry counts: ":fr:en" gives fr. Codeset and modifier are cut off but the region
  // stays, so "es_ES@euro" gives es_ES.
  for (const Case& c : {
           Case{"es:en", "en_US.UTF-8", nullptr, nullptr, "es"},
           Case{":fr:en", nullptr, nullptr, "en_US.UTF-8", "fr"},
           Case{"", "en_GB.UTF-8", "es_ES.UTF-8", "pt_BR.UTF-8", "en_GB"},
           Case{nullptr, nullptr, "es_ES@euro", "en_US", "es_ES"},
           Case{nullptr, "C.UTF-8", nullptr, "en.UTF-8", "en"},  // C names no language
           Case{nullptr, nullptr, nullptr, "POSIX", std::nullopt},
           Case{nullptr, nullptr, nullptr, nullptr, std::nullopt},
       }) {
    fakes::ScopedEnv env;
    // Each case sets all four variables, so the machine's own language settings cannot decide a
    // result.
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(system_preferred_language(), c.expected) << (c.language ? c.language : "-");
  }
  fakes::ScopedEnv env;
  env.set("LANGUAGE", nullptr);
  // LC_ALL ranks above LC_MESSAGES and LANG, so those two can be left as they are.
  env.set("LC_ALL", "en.UTF-8");
  EXPECT_EQ(normalize_locale(*system_preferred_language()), "en");
}

TEST(SetLocaleCommand, WritesTheCanonicalNameWhole) {
  TempDir dir;
  fakes::ScopedEnv env;
  // Has to come before the command runs, so that the file lands in the temporary folder and not in
  // the user's data.
  env.set("XDG_DATA_HOME", dir.path().c_str());
  auto app = std::make_shared<fakes::FakeApp>();
  auto states = std::make_shared<StateRegistry>();
  // The dispatcher gets this object's address, so it is declared first and destroyed last.
  Runtime rt{1, 1};
  Dispatcher d(app, states, &rt);
  register_locale_command(d);
  const CommandSignature* launch = find_command("app_set_locale");
  ASSERT_NE(launch, nullptr);
  Answer a = d.run_now(*launch, {{"locale", "es_AR"}});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value, "es");
  EXPECT_EQ(current_locale(), "es");
  const fs::path file = dir.path() / "com.halventlab.velmor" / "language";
  EXPECT_EQ(read_all(file), "es");
  // The mask leaves just the nine permission bits: the owner may read and write, nobody else may
  // do either.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  a = d.run_now(*launch, {{"locale", " EN-us "}});
  EXPECT_EQ(a.value, "en");
  EXPECT_EQ(read_all(file), "en");
  // The dispatcher refuses a locale that is not a text; nothing changes.
  a = d.run_now(*launch, {{"locale", 3}});
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(current_locale(), "en");
  EXPECT_EQ(read_all(file), "en");
  // The next start reads the choice back.
  set_current_locale("pt-BR");
  // The system language given is es, so en can only come from the file.
  load_startup_locale_from(dir.path() / "com.halventlab.velmor", std::string("es"));
  EXPECT_EQ(current_locale(), "en");
}

TEST(SetLocaleCommand, UnwritableFolderIsLoggedAndTheLocaleStillChanges) {
  TempDir dir;
  const fs::path blocked = dir.path() / "data";
  // A plain file in the folder's place makes the write fail for every user, root included, which
  // permission bits would not.
  write(blocked, "a file where the folder should be");
  const fs::path log = dir.path() / "stderr.txt";
  // Runs in a child process because standard error is redirected and the locale changed there;
  // neither reaches the other tests.
  int status = run_in_child([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    set_current_locale("pt-BR");
    // The exit codes 4 and 5 tell which of the two calls gave the wrong locale.
    if (set_locale_and_save("es_AR", blocked) != "es" || current_locale() != "es") ::_exit(4);
    if (set_locale_and_save("en", Result<fs::path>::fail_text("unknown path: data folder")) != "en") ::_exit(5);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = read_all(log);
  // The whole log must match, so exactly one line per failed save. The first reason is left open;
  // the second must be the error text passed in above.
  const std::regex two(
      R"(\[.{23}\] idioma nao gravado: .+\n\[.{23}\] idioma nao gravado: unknown path: data folder\n)");
  EXPECT_TRUE(std::regex_match(text, two)) << text;
  EXPECT_TRUE(fs::is_regular_file(blocked));
  // The next start chooses as if the call had not happened.
  set_current_locale("pt-BR");
  // No language file can be read below a plain file, so the system's fr is left to decide.
  load_startup_locale_from(blocked, std::string("fr"));
  EXPECT_EQ(current_locale(), "pt-BR");
}
