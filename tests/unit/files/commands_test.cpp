/*
 * Runs the file commands through the dispatcher, as the page would, and checks the form of their
 * answers. The fixture registers the commands with a search cache and with preferences that name
 * one project root inside a temporary tree. Each test then makes its files and calls commands by
 * name with a JSON payload. The checks cover member order, the separate forms for bytes, values
 * and errors, and the folder commands, whose errors are plain texts instead of a code with a
 * message.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "fakes/fake_app.h"
#include "prefs/prefs_state.h"
#include "temp_tree.h"
#include "workspace/files/commands.h"
#include "workspace/files/find_cache.h"

using namespace velmor;
using nlohmann::json;
using velmor::files::testing::TempTree;

namespace {

// The dispatcher is built from the three members above it, so it is declared after them and
// destroyed before them.
struct Commands : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  TempTree t;

  Commands() {
    states->manage(std::make_shared<files::FindCache>());
    prefs::Preferences p;
    // The folder is only named here; a test that needs it creates it before calling a command.
    p.projectRoots = {t.path("roots")};
    states->manage(std::make_shared<prefs::PrefsState>(p));
    files::register_commands(d);
  }
  // The lookup result is dereferenced directly, so the name must be one that find_command knows.
  app::Answer run(const std::string& name, json payload) { return d.run_now(*app::find_command(name), payload); }
};

std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

// The page reads each record's members in their documented order.
TEST_F(Commands, AnswersKeepMemberOrder) {
  t.file("a.txt", "x");
  t.file("pic.png", "png");
  // The nested folder gives list_dirs and list_repo_dirs a first entry, which the pointers ending
  // in /0 need.
  t.dir("roots/repo");
  t.dir("roots/repo/sub");
  using Keys = std::vector<std::string>;
  const Keys stat{"path", "exists", "kind", "size", "modifiedMs"};
  // The rows run from top to bottom against the same tree and build on each other: fs_copy makes
  // the b.txt that fs_rename then moves to c.txt. An empty pointer selects the whole answer.
  struct Case {
    const char* command;
    json args;
    const char* pointer;  // the record inside the answer
    Keys keys;
  } cases[] = {
      {"fs_stat", {{"path", t.path("a.txt")}}, "", stat},
      {"fs_read_text", {{"path", t.path("a.txt")}}, "", {"path", "content", "size", "modifiedMs", "lineEnding"}},
      {"fs_read_image", {{"path", t.path("pic.png")}}, "", {"path", "dataUrl", "size", "modifiedMs"}},
      {"fs_write_text", {{"path", t.path("w.txt")}, {"content", "w"}}, "", {"path", "size", "modifiedMs"}},
      {"fs_create_file", {{"path", t.path("new.txt")}}, "", stat},
      {"fs_create_dir", {{"path", t.path("newdir")}}, "", stat},
      {"fs_copy", {{"from", t.path("a.txt")}, {"to", t.path("b.txt")}}, "", stat},
      {"fs_rename", {{"from", t.path("b.txt")}, {"to", t.path("c.txt")}}, "", stat},
      {"fs_list_dir", {{"path", t.root()}}, "", {"path", "entries", "total", "truncated"}},
      {"fs_list_dir",
       {{"path", t.root()}},
       "/entries/0",
       {"name", "path", "kind", "targetKind", "size", "modifiedMs", "hidden"}},
      {"fs_find", {{"root", t.root()}, {"query", "a.txt"}}, "", {"root", "items", "truncated"}},
      {"fs_find", {{"root", t.root()}, {"query", "a.txt"}}, "/items/0", {"path", "relative", "kind"}},
      {"list_dirs", {{"path", t.path("roots/repo")}}, "", {"path", "parent", "entries", "truncated"}},
      {"list_dirs", {{"path", t.path("roots/repo")}}, "/entries/0", {"name", "path"}},
      {"list_repo_dirs", json::object(), "", {"roots", "repos"}},
      {"list_repo_dirs", json::object(), "/roots/0", {"label", "path", "exists"}},
      {"list_repo_dirs", json::object(), "/repos/0", {"name", "path", "root"}},
  };
  for (const auto& c : cases) {
    auto a = run(c.command, c.args);
    ASSERT_TRUE(a.ok()) << c.command << ": " << error_to_json(a.error).dump();
    // The order is read from the answer's text, in the JSON type that keeps members as they were
    // written.
    auto answer = nlohmann::ordered_json::parse(a.text);
    EXPECT_EQ(keys_of(answer.at(nlohmann::ordered_json::json_pointer(c.pointer))), c.keys)
        << c.command << " " << c.pointer;
  }
}

TEST_F(Commands, AnswersInTheirForms) {
  // The length is given because the first byte is zero and would end a plain C string at once.
  std::string p = t.file("a.bin", std::string("\0\1\2", 3));
  auto bytes = run("fs_read_bytes", {{"path", p}});
  ASSERT_EQ(bytes.kind, app::Answer::Kind::Bytes);
  EXPECT_EQ(bytes.bytes, std::string("\0\1\2", 3));

  // The same three bytes that fs_read_bytes returns are refused as text, with a code the page can
  // test for.
  auto text = run("fs_read_text", {{"path", p}});
  ASSERT_EQ(text.kind, app::Answer::Kind::Error);
  EXPECT_EQ(error_to_json(text.error), (json{{"code", "binary"}, {"message", app::tr("native.error.binaryFile")}}));

  // A null expected time is accepted, and a file that did not exist before is written.
  auto written = run("fs_write_text", {{"path", t.path("n.txt")}, {"content", "x"}, {"expectedModifiedMs", nullptr}});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value["size"], 1);

  auto stat = run("fs_stat", {{"path", t.path("n.txt")}});
  EXPECT_EQ(stat.value["kind"], "file");
  // The time reported by the write equals the one a later stat gives, so a caller can keep it and
  // need not ask again.
  EXPECT_EQ(stat.value["modifiedMs"], written.value["modifiedMs"]);

  auto trash_missing = run("fs_trash", {{"path", t.path("none")}});
  EXPECT_EQ(std::get<NativeError>(trash_missing.error).code, "not_found");

  auto found = run("fs_find", {{"root", t.root()}, {"query", "n.txt"}});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value["items"][0]["relative"], "n.txt");

  // The total counts the folder's two files, a.bin and n.txt, whatever the limit is.
  auto listing = run("fs_list_dir", {{"path", t.root()}, {"limit", 0}});
  EXPECT_EQ(listing.value["total"], 2);

  // The dispatcher refuses a negative limit before the body runs.
  auto bad = run("fs_list_dir", {{"path", t.root()}, {"limit", -1}});
  // This error is a plain text, which sets it apart from the coded errors of the command bodies.
  EXPECT_TRUE(std::holds_alternative<std::string>(bad.error));
}

TEST_F(Commands, FolderBrowserAnswersTexts) {
  t.dir("roots/repo");
  auto repos = run("list_repo_dirs", json::object());
  ASSERT_TRUE(repos.ok());
  EXPECT_EQ(repos.value["repos"],
            (json::array({{{"name", "repo"}, {"path", t.path("roots/repo")}, {"root", "roots"}}})));

  // Browsing is allowed here because the folder is the project root from the preferences; "/"
  // below lies outside it.
  auto inside = run("list_dirs", {{"path", t.path("roots")}});
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside.value["entries"][0]["name"], "repo");

  auto refused = run("list_dirs", {{"path", "/"}});
  ASSERT_EQ(refused.kind, app::Answer::Kind::Error);
  EXPECT_EQ(std::get<std::string>(refused.error), app::tr("native.error.mobileFileDenied"));
}
