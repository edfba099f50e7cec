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

struct Commands : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  TempTree t;

  Commands() {
    states->manage(std::make_shared<files::FindCache>());
    prefs::Preferences p;
    p.projectRoots = {t.path("roots")};
    states->manage(std::make_shared<prefs::PrefsState>(p));
    files::register_commands(d);
  }
  app::Answer run(const std::string& name, json payload) {
    return d.run_now(*app::find_command(name), payload);
  }
};

}  // namespace

TEST_F(Commands, AnswersInTheirForms) {
  std::string p = t.file("a.bin", std::string("\0\1\2", 3));
  auto bytes = run("fs_read_bytes", {{"path", p}});
  ASSERT_EQ(bytes.kind, app::Answer::Kind::Bytes);
  EXPECT_EQ(bytes.bytes, std::string("\0\1\2", 3));

  auto text = run("fs_read_text", {{"path", p}});
  ASSERT_EQ(text.kind, app::Answer::Kind::Error);
  EXPECT_EQ(error_to_json(text.error), (json{{"code", "binary"}, {"message", app::tr("native.error.binaryFile")}}));

  auto written = run("fs_write_text", {{"path", t.path("n.txt")}, {"content", "x"}, {"expectedModifiedMs", nullptr}});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value["size"], 1);

  auto stat = run("fs_stat", {{"path", t.path("n.txt")}});
  EXPECT_EQ(stat.value["kind"], "file");
  EXPECT_EQ(stat.value["modifiedMs"], written.value["modifiedMs"]);

  auto trash_missing = run("fs_trash", {{"path", t.path("none")}});
  EXPECT_EQ(std::get<NativeError>(trash_missing.error).code, "not_found");

  auto found = run("fs_find", {{"root", t.root()}, {"query", "n.txt"}});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value["items"][0]["relative"], "n.txt");

  auto listing = run("fs_list_dir", {{"path", t.root()}, {"limit", 0}});
  EXPECT_EQ(listing.value["total"], 2);

  // The dispatcher refuses a negative limit before the body runs.
  auto bad = run("fs_list_dir", {{"path", t.root()}, {"limit", -1}});
  EXPECT_TRUE(std::holds_alternative<std::string>(bad.error));
}

TEST_F(Commands, FolderBrowserAnswersTexts) {
  t.dir("roots/repo");
  auto repos = run("list_repo_dirs", json::object());
  ASSERT_TRUE(repos.ok());
  EXPECT_EQ(repos.value["repos"], (json::array({{{"name", "repo"}, {"path", t.path("roots/repo")}, {"root", "roots"}}})));

  auto inside = run("list_dirs", {{"path", t.path("roots")}});
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside.value["entries"][0]["name"], "repo");

  auto refused = run("list_dirs", {{"path", "/"}});
  ASSERT_EQ(refused.kind, app::Answer::Kind::Error);
  EXPECT_EQ(std::get<std::string>(refused.error), app::tr("native.error.mobileFileDenied"));
}
