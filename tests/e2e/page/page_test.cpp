// The desktop page driven through its own controls (clicks, typing into its
// inputs, the editor and the terminals), the way a user works with it.
// Screenshots of each area are kept under the build tree as artifacts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"
#include "app/i18n.h"
#include "platform/process/run_child.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Helpers every script starts with: waiting for a condition, reading a text,
// typing into an input the way the browser does, clicking.
const char* kPrelude = R"(
  const until = async (cond, ms = 15000) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise(r => setTimeout(r, 50))) {
      const v = await cond();
      if (v) return v;
    }
    return null;
  };
  const $ = (s) => document.querySelector(s);
  const $$ = (s) => [...document.querySelectorAll(s)];
  // Typing ends with a frame, as between a user's keystrokes and next click.
  const typeInto = async (el, text) => {
    el.focus();
    el.value = text;
    el.dispatchEvent(new InputEvent("input", {bubbles: true, data: text, inputType: "insertText"}));
    await new Promise(r => requestAnimationFrame(() => r()));
  };
  const click = (el) => { if (!el) throw new Error("nothing to click"); el.click(); return true; };
  await until(() => !$("#workspace").hidden);
)";

// Root of the throwaway home. It stays empty until configure() fills it, so nothing may build a
// path from it during static initialisation. The fixtures and tests below read it when they run,
// after configure().
fs::path g_home;

// Wall-clock time in milliseconds since the epoch. It uses system_clock because the usage record
// stores absolute epoch times; a steady clock counts from an arbitrary point, so its values would
// mean nothing as a reset time or an update time.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// An ofstream does not create missing folders, so the parents are made first. The stream is a
// temporary that closes at the end of its statement, which means the text is fully on disk when
// this returns. An existing file is replaced.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Two agent profiles in the home before the program starts, each with usage
// the notch reads without any network: the default Claude Code folder with
// the usage file its status line left, and the default Codex folder with a
// rollout that carries the rate limits Codex saw last.
void write_agent_fixture() {
  // One reading serves the whole record, so the session's update time, the record's update time
  // and both reset times stay consistent with each other, however long the writing takes.
  const uint64_t now = now_ms();
  // An empty settings object is enough for the folder to be in place. The agents test later writes
  // the same text again and then expects the hook installer to have added its script to this file.
  write_text(g_home / ".claude" / "settings.json", "{}\n");
  // The record as the status-line script writes it.
  const std::string work = (g_home / "Projects" / "agent-work").string();
  // XDG_DATA_HOME must be set before this runs: configure() sets HOME and the VELMOR variables but
  // not this one, and a path cannot be built from a null pointer. The percentages and reset times
  // below are what the notch test expects to read back: 37.4 shows as "37%" and 55 as "55%", and a
  // reset 7200000 ms ahead is two hours away at the moment of writing.
  write_text(fs::path(::getenv("XDG_DATA_HOME")) / "com.halventlab.velmor" / "ai-usage" / "claude" / "claude.json",
             json{{"agent", "Claude Code"},
                  {"format", 3},
                  {"profile", "claude"},
                  {"profileName", nullptr},
                  {"configDir", (g_home / ".claude").string()},
                  {"plan", "max"},
                  {"model", "Opus"},
                  {"cwd", work},
                  {"sessionId", "0b7e2c4e-0000-4000-8000-000000000001"},
                  {"sessions",
                   {{{"sessionId", "0b7e2c4e-0000-4000-8000-000000000001"},
                     {"cwd", work},
                     {"model", "Opus"},
                     {"contextUsedPercent", 12.5},
                     {"updatedAtMs", now}}}},
                  {"windows",
                   {{{"id", "five_hour"},
                     {"label", "5 h"},
                     {"usedPercent", 37.4},
                     {"windowMinutes", 300},
                     {"resetsAtMs", now + 7200000}},
                    {{"id", "seven_day"},
                     {"label", "Semana"},
                     {"usedPercent", 55},
                     {"windowMinutes", 10080},
                     {"resetsAtMs", now + 3 * 86400000ull}}}},
                  {"updatedAtMs", now}}
                 .dump());
  // The date in the path is fixed and plays no part in how recent the session looks in this
  // fixture; that is set through the file times further down.
  const fs::path rollout =
      g_home / ".codex" / "sessions" / "2026" / "01" / "02" / "rollout-2026-01-02T10-00-00-fixture.jsonl";
  // One JSON object per line: dump() without an indent puts no line breaks inside an object, so
  // the two "\n" are the record ends. The windows give their length in seconds, 18000 for 5 hours
  // and 604800 for 7 days, and their reset as a delay, while the Claude record above uses minutes
  // and absolute times.
  write_text(
      rollout,
      json{{"type", "session_meta"}, {"payload", {{"id", "fixture"}}}}.dump() + "\n" +
          json{
              {"type", "event_msg"},
              {"payload",
               {{"type", "token_count"},
                {"rate_limits",
                 {{"primary", {{"used_percent", 64.0}, {"limit_window_seconds", 18000}, {"reset_after_seconds", 3600}}},
                  {"secondary",
                   {{"used_percent", 81.0}, {"limit_window_seconds", 604800}, {"reset_after_seconds", 200000}}},
                  {"plan_type", "plus"}}}}}}
              .dump() +
          "\n");
  // Written an hour ago: a finished session, not one at work now.
  struct timeval earlier[2];
  ::gettimeofday(&earlier[0], nullptr);
  // utimes() takes the access time first and the modification time second; both are moved back by
  // the same 3600 seconds. This has to follow write_text(), since writing the file would set its
  // modification time to now again.
  earlier[0].tv_sec -= 3600;
  earlier[1] = earlier[0];
  ::utimes(rollout.c_str(), earlier);
}

}  // namespace

// The program runs in a home of its own: the folder browser offers the home and
// the project folders only, and the terminals start there.
namespace velmor::e2e {
// Prepares the process environment and the home on disk. The order matters: the home folder must
// exist before HOME can point to it and before the agent fixture is written into it. The final 1
// in each setenv() replaces a value inherited from the caller's shell, so a developer's own home
// or bridge settings do not leak into the tests.
void configure(host::RunOptions& options) {
  // The phone page of this build, so the bridge starts and the supervisor is built.
  options.resource_folder = VELMOR_PROGRAM_FOLDER;
  // mkdtemp() writes the chosen name over the XXXXXX, so the template has to be a writable array
  // and not a pointer to a literal. The returned pointer refers to this local array; assigning it
  // to g_home copies the text before the array goes out of scope.
  char tmpl[] = "/tmp/velmor-page-home-XXXXXX";
  g_home = ::mkdtemp(tmpl);
  ::setenv("HOME", g_home.c_str(), 1);
  // The sidecar of this build; the bridge on a port of its own, as tests run side by side.
  ::setenv("VELMOR_TUNNEL_BIN", VELMOR_TUNNEL_SIDECAR, 1);
  ::setenv("VELMOR_BRIDGE_PORT", "0", 1);
  // Comes last because its paths are built from g_home, which is empty until the line that calls
  // mkdtemp().
  write_agent_fixture();
}
}  // namespace velmor::e2e

namespace {

// Runs a script body in the page with the prelude in front of it, so each body can use until, $,
// $$, typeInto and click, and starts once the workspace is visible. A wait that runs out yields
// null and the script goes on; a thrown error fails the test here without stopping it, and the
// caller gets a null value that its own checks then reject. Each wait may take 15000 ms, so four
// that run out already use up the default 60000 ms.
json run(const std::string& body, int timeout_ms = 60000) {
  auto r = host::call_js(*g_host, std::string(kPrelude) + body, timeout_ms);
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? r.value : json();
}

using e2e::artifacts_dir;
using e2e::screenshot;

// Reads the whole file as bytes, with no line-end translation, so that a comparison covers the
// final newline too. A file that cannot be opened gives an empty string, which then shows up as a
// mismatch in the caller's comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs one git command in the given folder. Identity, default branch and signing are passed on the
// command line because the fake home has no git configuration: without a name and an address a
// commit is refused. The ASSERT macros need a function returning void, and they leave only this
// helper; the caller carries on with its next line, with the failure recorded.
void git(const fs::path& repo, std::vector<std::string> args) {
  process::RunRequest req;
  req.program = "git";
  // Options for git itself have to stand before the subcommand, so the caller's words are appended
  // after them: {"init", "-q"} becomes git -C REPO -c ... init -q.
  req.args = {"-C", repo.string(),
              "-c", "user.name=Velmor Test",
              "-c", "user.email=test@example.invalid",
              "-c", "init.defaultBranch=main",
              "-c", "commit.gpgsign=false"};
  req.args.insert(req.args.end(), args.begin(), args.end());
  auto out = process::run_child(req);
  // Two separate checks: the first that the child could be run at all, the second that it ended
  // with success. In the second case git's own error text becomes the failure message.
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->exited_ok()) << out->err;
}

// A small repository in the fake home's project folder: two committed files,
// one of them changed since.
class Project : public ::testing::Test {
 protected:
  // Runs once before the first test of this fixture, not before each one, so the tests share the
  // repository and see what earlier ones left in it. For example, README.md holds "changed
  // outside" after the first test, and src/app.js stays changed throughout. A new test has to
  // allow for that or put back what it alters.
  static void SetUpTestSuite() {
    root_ = g_home / "Projects" / "demo";
    // Creates the repository folder along with src. It must exist before the first git call, since
    // git -C fails on a missing folder.
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "README.md") << "# Demo\n\nfirst line\n";
    std::ofstream(root_ / "src" / "app.js") << "export const answer = 42;\n";
    // A 1x1 PNG and a file with NUL bytes.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // sizeof gives the number of bytes here because png is an array; through a pointer it would
    // give the size of the pointer. Binary mode keeps the 0x0a and 0x0d bytes as they are.
    std::ofstream(root_ / "logo.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
    // The explicit length is needed: a std::string built from the bare literal would end at the
    // first NUL and hold a single byte, and the file would no longer count as binary because of
    // its NULs.
    std::ofstream(root_ / "blob.bin", std::ios::binary) << std::string("\x01\x00\x02\x00binary", 10);
    git(root_, {"init", "-q"});
    git(root_, {"add", "."});
    git(root_, {"commit", "-q", "-m", "start"});
    // Written after the commit, so the working tree differs from it by one line, 42 against 43.
    // The badge and diff checks depend on this, while README.md is still as committed and shows no
    // badge at first.
    std::ofstream(root_ / "src" / "app.js") << "export const answer = 43;\n";
  }
  // Static because SetUpTestSuite() is static and runs without a fixture object; googletest also
  // builds a fresh object for each test, so an ordinary member would not carry the path from one
  // to the next.
  static fs::path root_;
};
fs::path Project::root_;

// One long path through the area, where each stage needs the one before it: the opened tree gives
// the row to click, the first save gives the editor a known version of the file, the outside write
// makes that version stale, and the reload brings editor and disk together again before preview
// and diff are opened. The project is left open in the page, which later tests of this fixture
// rely on.
TEST_F(Project, OpenTreeBadgeEditSaveAndConflict) {
  // Paths enter the scripts through json(...).dump(), which yields a quoted and escaped JavaScript
  // string. Inside a template literal it stands in ${...}, so for a path P the selector becomes
  // .tree-row[data-path="P"]; the quotes of the dump belong to the JavaScript expression, not to
  // the selector.
  const std::string root = root_.string();
  const std::string readme = (root_ / "README.md").string();
  // Open the folder through the folder browser: type its path, go, open it.
  auto opened = run(R"(
    click($("#area-projects"));
    const input = await until(() => $(".folder-list") && $("#folder-path"));
    if (!input) return {error: "no folder browser"};
    await typeInto(input, )" +
                    json(root).dump() + R"();
    click(input.form.querySelector("button[type=submit]"));
    await until(() => $$(".folder-list button").some(b => b.textContent.includes("src")) && !$("#open-folder").disabled);
    click($("#open-folder"));
    const src = await until(() => $(`.tree-row[data-path="${)" +
                    json(root + "/src").dump() + R"(}"]`));
    if (!src) return {error: "no tree", value: $("#folder-path")?.value, html: $("#projects-area").innerHTML.slice(0, 3000)};
    // The folder above a changed file carries a mark; opened, the file its letter.
    const folderMark = await until(() => src.querySelector(".badge")?.textContent);
    click(src);
    const appRow = await until(() => $(`.tree-row[data-path="${)" +
                    json(root + "/src/app.js").dump() + R"(}"]`));
    const badge = await until(() => appRow?.querySelector(".badge")?.textContent);
    const readmeBadge = $(`.tree-row[data-path="${)" +
                    json(readme).dump() + R"(}"] .badge`);
    return {folderMark, badge, readmeBadge: readmeBadge ? readmeBadge.textContent : null};
  )");
  // Three cases at once: a folder with a change below it, a changed file and an unchanged file.
  // The last must have no badge element at all, which the script reports as null.
  EXPECT_EQ(opened, (json{{"folderMark", "•"}, {"badge", "M"}, {"readmeBadge", nullptr}})) << opened;
  screenshot("projects-tree");

  // Open the file, type into the editor, save with the button.
  auto saved = run(R"(
    click($(`.tree-row[data-path="${)" +
                   json(readme).dump() + R"(}"]`));
    const content = await until(() => $(".cm-content"));
    await until(() => $(".cm-content").textContent.includes("first line"));
    content.focus();
    const sel = window.getSelection();
    sel.selectAllChildren($(".cm-line"));
    sel.collapseToStart();
    document.execCommand("insertText", false, "edited ");
    await until(() => !$("#save").disabled);
    click($("#save"));
    const state = await until(() => $("#save-state").textContent === "Salvo." && "saved");
    return {state, text: $(".cm-content").textContent};
  )");
  EXPECT_EQ(saved["state"], "saved") << saved;
  // Read from disk, so the "Salvo." text is not taken on its word. The caret was put at the start
  // of the first line, so "edited " stands before "# Demo", and the blank line and the final
  // newline must have survived the round trip through the editor.
  EXPECT_EQ(read_file(readme), "edited # Demo\n\nfirst line\n");
  // The save shows up as a change in git: the file gets its badge.
  auto badge = run(R"(
    return await until(() => $(`.tree-row[data-path="${)" +
                   json(readme).dump() + R"(}"] .badge`)?.textContent);
  )");
  // Nothing in the script asks for a refresh; it only waits for the badge, so the tree has to
  // learn of the save by itself.
  EXPECT_EQ(badge, "M");
  screenshot("projects-editor");

  // Another program changes the file (later modification time); the next save
  // is refused as a conflict, offered as a choice; reloading takes the disk's text.
  std::ofstream(readme, std::ios::trunc) << "changed outside\n";
  {
    // Setting the time comes after the write, because a write stamps the file with the current
    // time. Moving it 5 seconds ahead makes it differ from the time of the save just before, even
    // if both writes fall within the same tick of the file system's clock.
    struct timeval later[2];
    ::gettimeofday(&later[0], nullptr);
    later[0].tv_sec += 5;
    later[1] = later[0];
    ASSERT_EQ(::utimes(readme.c_str(), later), 0);
  }
  auto conflict = run(R"(
    $(".cm-content").focus();
    document.execCommand("insertText", false, "again ");
    await until(() => !$("#save").disabled);
    click($("#save"));
    const box = await until(() => $("#conflict"));
    if (!box) return {error: "no conflict", bar: $(".text-editor").innerText};
    const message = box.querySelector("span").textContent;
    const choices = [...box.querySelectorAll("button")].map(b => b.id).filter(Boolean);
    return {message, choices};
  )");
  // The whole sentence is compared, in Portuguese, the language the page shows throughout these
  // tests; the language test switches away from it and back for that reason.
  EXPECT_EQ(conflict["message"], "O arquivo mudou no disco desde que foi aberto. Recarregue antes de salvar")
      << conflict;
  // The buttons come in document order and those without an id are dropped, so this also fixes the
  // order of the two choices. Nothing has been chosen yet at this point: the dialog is still open
  // for the next step.
  EXPECT_EQ(conflict["choices"], (json{"conflict-overwrite", "conflict-reload"})) << conflict;
  screenshot("projects-conflict");
  auto reloaded = run(R"(
    click($("#conflict-reload"));
    await until(() => !$("#conflict") && $(".cm-content").textContent === "changed outside");
    return {text: $(".cm-content").textContent, conflict: !!$("#conflict")};
  )");
  // The editor's text has no newline because the line break is not part of any line element's
  // text; the file itself still ends in one, as the next check shows.
  EXPECT_EQ(reloaded, (json{{"text", "changed outside"}, {"conflict", false}})) << reloaded;
  // Shows that neither the refused save nor the reload wrote to the file: had the typed "again "
  // reached the disk, it would be found here.
  EXPECT_EQ(read_file(readme), "changed outside\n");

  // The preview pane shows the file through the preview scheme.
  auto preview = run(R"(
    click($("#open-preview"));
    const frame = await until(() => $("#preview-pane iframe"));
    return frame ? frame.getAttribute("src").replace(/^preview:\/\/[^/]+\//, "preview://KEY/") : $("#preview-pane")?.innerText;
  )");
  // The part after the scheme is replaced by KEY in the script, so the check covers the scheme and
  // the path relative to the project without depending on the key's value. When no frame appears,
  // the pane's text is returned instead and ends up in the failure message.
  EXPECT_EQ(preview, "preview://KEY/README.md");
  screenshot("projects-preview");
  // Closes the preview pane again, so that it does not stay open beside the diff opened next.
  run(R"(click($("#preview-pane .file-head button[title]")); return true;)");

  // The diff of the changed file: the last commit's text beside the working tree's.
  auto diff = run(R"(
    click($(`.tree-row[data-path="${)" +
                  json((root_ / "src" / "app.js").string()).dump() + R"(}"]`));
    await until(() => $(".file-name")?.textContent === "src/app.js" && $(".cm-content"));
    click(await until(() => $("#show-diff")));
    const changed = (side) => $$(`#diff-view .cm-merge-${side} .cm-changedLine`).map(e => e.textContent);
    await until(() => changed("a").length && changed("b").length);
    return {add: changed("b"), del: changed("a")};
  )");
  // Side b is the working tree and side a the commit. Braces around one string make a JSON array
  // with one element, so this also demands that exactly one line is marked on each side.
  EXPECT_EQ(diff["add"], (json{"export const answer = 43;"})) << diff;
  EXPECT_EQ(diff["del"], (json{"export const answer = 42;"})) << diff;
  screenshot("projects-diff");
}

// Does not open a folder itself: it waits for the quick-open box, which needs a project already
// open in the page, as the test before it leaves one. Enter is sent right after the wanted result
// appears, without a click on it, so the key alone has to open the file.
TEST_F(Project, QuickOpenFindsAFileAsYouType) {
  auto r = run(R"(
    click($("#area-projects"));
    const input = await until(() => $("#quick-open"));
    await typeInto(input, "app");
    const hit = await until(() => $$(".quick-results button").find(b => b.textContent === "src/app.js"));
    if (!hit) return {error: "no result"};
    input.dispatchEvent(new KeyboardEvent("keydown", {key: "Enter", bubbles: true}));
    // The editor's text (the diff view shown before also has texts of its own).
    await until(() => $(".file-name")?.textContent === "src/app.js" && $(".text-editor .cm-content")?.textContent.includes("answer"));
    return {open: $(".file-name")?.textContent, text: $(".text-editor .cm-content")?.textContent ?? $(".file-view")?.innerHTML.slice(0, 800)};
  )");
  // The text has 43, the working tree's version. The script looks inside .text-editor because the
  // diff left by the earlier test has editor elements of its own, one of them with the committed
  // 42.
  EXPECT_EQ(r, (json{{"open", "src/app.js"}, {"text", "export const answer = 43;"}})) << r;
}

TEST_F(Project, FileOperationsShowUpLiveInTheTree) {
  const std::string root = root_.string();
  // Returns JavaScript source, not a result: for "notes.txt" it gives the expression that looks up
  // the row whose data-path is ROOT/notes.txt. Since the expression is evaluated anew inside each
  // until(), it finds rows that appear only after the file operation.
  auto row = [&](const std::string& name) {
    return "$(`.tree-row[data-path=\"${" + json(root + "/" + name).dump() + "}\"]`)";
  };
  // New file beside the selected one, then rename it and copy it, each through
  // the inline name form; the tree follows through the folder watch.
  auto r = run(R"(
    click($("#area-projects"));
    click(await until(() => )" +
               row("README.md") + R"());
    const form = async (button, name) => {
      click($(button));
      const input = await until(() => $("#name-input"));
      const offered = input.value;
      await typeInto(input, name);
      click(input.form.querySelector("button[type=submit]"));
      await until(() => !$("#name-input"));
      return offered;
    };
    await form("#new-file", "notes.txt");
    const created = await until(() => )" +
               row("notes.txt") + R"();
    const untracked = await until(() => created?.querySelector(".badge")?.textContent);
    click(created);
    const renameOffer = await form("#rename", "renamed.txt");
    await until(() => )" +
               row("renamed.txt") + R"( && !)" + row("notes.txt") + R"();
    const copyOffer = await form("#copy", "renamed cópia.txt");
    const copied = !!(await until(() => )" +
               row("renamed cópia.txt") + R"());
    return {untracked, renameOffer, copyOffer, copied, old: !!)" +
               row("notes.txt") + R"(};
  )");
  // The offers are what the name form contained before anything was typed: the current name for a
  // rename, and for a copy the name with "cópia" placed before the extension. The accented letter
  // takes the path through the page, the core and the file system as UTF-8. "old" is false only if
  // the row of the former name has gone.
  EXPECT_EQ(r, (json{{"untracked", "U"},
                     {"renameOffer", "notes.txt"},
                     {"copyOffer", "renamed cópia.txt"},
                     {"copied", true},
                     {"old", false}}))
      << r;
  // The same three facts on disk, so that a tree which merely redrew its rows would not pass. The
  // copy must leave its source in place, while the rename must not.
  EXPECT_TRUE(fs::exists(root_ / "renamed.txt"));
  EXPECT_TRUE(fs::exists(root_ / "renamed cópia.txt"));
  EXPECT_FALSE(fs::exists(root_ / "notes.txt"));

  // An image is shown as an image, a binary file as such, and the documents
  // of the project are listed by the documentation scan.
  auto shown = run(R"(
    click()" + row("logo.png") +
                   R"();
    const img = await until(() => $(".image-view img"));
    const image = img ? img.getAttribute("src").slice(0, 22) : null;
    click()" + row("blob.bin") +
                   R"();
    const binary = await until(() => $(".binary-view")?.firstChild?.textContent);
    click($("#docs-tab"));
    const docs = await until(() => $$(".docs .list button").map(b => b.textContent).filter(Boolean).length && $$(".docs .list button").map(b => b.textContent));
    click($$(".side-tabs button")[0]);
    return {image, binary, docs};
  )");
  // The script cuts the address to 22 characters, the exact length of this prefix, so the check
  // covers the type and the encoding and leaves the image data out.
  EXPECT_EQ(shown["image"], "data:image/png;base64,") << shown;
  EXPECT_EQ(shown["binary"], "Arquivo binário: não é mostrado como texto.") << shown;
  // The two .txt files made above are in the project as well, so this also states that they do not
  // count as documents. The script ends by going back to the first side tab.
  EXPECT_EQ(shown["docs"], (json{"README.md"})) << shown;
}

// A folder outside the home and the project folders is refused with the
// desktop's words (which folders can be opened, and where to add one); once it
// is added under Preferences, the repositories list it without a refresh and
// the browser opens it.
TEST_F(Project, FolderBrowserRefusalSaysWhereToAddAFolderAndRepositoriesFollowPreferences) {
  char tmpl[] = "/tmp/velmor-page-outside-XXXXXX";
  // Paths are compared as text further down, with titles and values read from the page. Resolving
  // symbolic links first keeps the comparison valid on a system where /tmp is itself a link.
  const fs::path outside = fs::canonical(::mkdtemp(tmpl));
  const fs::path repo = outside / "side-repo";
  // No git init here: the list of repositories is expected to show this folder once its parent is
  // a project folder, although it holds nothing but an empty src.
  fs::create_directories(repo / "src");
  // Taken from the text table by key, so the check that this wording is absent keeps its meaning
  // when the translation is edited.
  const std::string phone_text = app::tr("native.error.mobileFileDenied");
  auto refused = run(R"(
    click($("#area-projects"));
    const change = await until(() => $("#change-project") || $("#folder-path"));
    if (change.id === "change-project") click(change);
    const input = await until(() => $(".folder-list") && $("#folder-path"));
    if (!input) return {error: "no folder browser"};
    const roots = (await window.__VELMOR__.invoke("list_dirs", {})).entries.map((e) => e.path);
    await typeInto(input, )" +
                     json(repo.string()).dump() + R"();
    click(input.form.querySelector("button[type=submit]"));
    const text = await until(() => $(".folder-refused")?.textContent);
    const repos = $$(".repo-list button").map((b) => b.title);
    return {text, roots, repos, errors: $$(".picker .core-error").map((e) => e.textContent)};
  )");
  // Stops here if the script returned an error object, because the loop below needs an array of
  // strings.
  ASSERT_TRUE(refused["roots"].is_array()) << refused;
  std::string roots;
  // Joins the roots the way the message does, with ", " between them and none in front of the
  // first: A and B give "A, B". The order is that of the list_dirs answer, so the message must
  // name the folders in that order too.
  for (const auto& r : refused["roots"]) roots += (roots.empty() ? "" : ", ") + r.get<std::string>();
  EXPECT_EQ(refused["text"], "Esta pasta não pode ser aberta aqui. Podem ser abertas as pastas dentro de: " + roots +
                                 ". Para abrir outra, adicione-a em Preferências → Pastas de projetos.")
      << refused;
  EXPECT_NE(roots.find(g_home.string()), std::string::npos) << refused;
  // The phone's words are not what the desktop shows.
  for (const auto& e : refused["errors"])
    EXPECT_EQ(e.get<std::string>().find(phone_text), std::string::npos) << refused;
  // Starting point for the second half: the folder must be absent now, or finding it after the
  // preferences were saved would prove nothing. Each button carries the full path in its title.
  EXPECT_EQ(std::count(refused["repos"].begin(), refused["repos"].end(), json((repo).string())), 0) << refused;
  screenshot("projects-folder-refused");

  // Add the folder's parent as a project folder in the form, save, come back.
  auto followed = run(R"(
    click($("#area-prefs"));
    const field = await until(() => $("#prefs-projectRoots textarea"));
    if (!field) return {error: "no project folders field", html: $("#prefs-area")?.innerHTML.slice(0, 2000)};
    await typeInto(field, field.value + "\n" + )" +
                      json(outside.string()).dump() + R"();
    click($("#prefs-projectRoots .panel-head button.primary"));
    const stored = await until(async () =>
      (await window.__VELMOR__.invoke("get_preferences", {})).projectRoots.includes()" +
                      json(outside.string()).dump() + R"());
    if (!stored) return {error: "not saved"};
    click($("#area-projects"));
    const repos = await until(() => {
      const shown = $$(".repo-list button").map((b) => b.title);
      return shown.includes()" +
                      json(repo.string()).dump() + R"() && shown;
    });
    const input = $("#folder-path");
    await typeInto(input, )" +
                      json(repo.string()).dump() + R"();
    click(input.form.querySelector("button[type=submit]"));
    const opened = await until(() => $$(".folder-list button").some((b) => b.textContent === "src/") && !$(".folder-refused"));
    const path = $("#folder-path").value;
    // Back to the open project.
    click(input.form.querySelector('button[type=button]:not(#open-folder)'));
    await until(() => $("#change-project"));
    return {repos, opened: !!opened, path};
  )");
  ASSERT_TRUE(followed["repos"].is_array()) << followed;
  // Counted instead of merely searched for, so a folder listed twice fails as well.
  EXPECT_EQ(std::count(followed["repos"].begin(), followed["repos"].end(), json(repo.string())), 1) << followed;
  EXPECT_EQ(followed["opened"], true) << followed;
  EXPECT_EQ(followed["path"], repo.string()) << followed;
  screenshot("projects-repos-followed");
  // With an error_code, remove_all() reports a problem through it and does not throw, so a
  // leftover in the temporary folder cannot fail the test.
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// A project larger than the search index's entry limit: quick open says that
// it searches only part of the project, and a small one says nothing of it.
TEST_F(Project, QuickOpenSaysWhenItsIndexHoldsPartOfTheProject) {
  // 61 folders of 1000 files make 61000 files, or 61061 entries with the folders counted, which is
  // enough to pass the limit that the expected note speaks of. If that limit is raised, these
  // numbers have to grow with it.
  const fs::path big = g_home / "big-tree";
  for (int d = 0; d < 61; ++d) {
    const fs::path dir = big / ("part" + std::to_string(d));
    fs::create_directories(dir);
    // Opening the stream creates an empty file, and the temporary closes it at once, so only one
    // descriptor is in use at a time.
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".txt"));
  }
  // Switches the page to another project and searches in it. It starts from #change-project, so a
  // project must already be open. Before opening, it waits until the browser shows this folder and
  // the button is enabled; clicking earlier could open the folder shown before. The 300 ms pause
  // after the results is for the note: its absence cannot be waited for, so it gets time to appear
  // before null is reported.
  auto open_and_search = [](const fs::path& folder, const std::string& query) {
    return run(R"(
      click($("#area-projects"));
      click(await until(() => $("#change-project")));
      const input = await until(() => $(".folder-list") && $("#folder-path"));
      await typeInto(input, )" +
               json(folder.string()).dump() + R"();
      click(input.form.querySelector("button[type=submit]"));
      await until(() => $("#folder-path").value === )" +
               json(folder.string()).dump() + R"( && !$("#open-folder").disabled);
      click($("#open-folder"));
      const search = await until(() => $("#quick-open"));
      await typeInto(search, )" +
               json(query).dump() + R"();
      const results = await until(() => $$(".quick-results button").length);
      await new Promise((r) => setTimeout(r, 300));
      return {results: !!results, note: $(".quick-partial")?.textContent ?? null};
    )");
  };
  auto partial = open_and_search(big, "file1");
  EXPECT_EQ(partial, (json{{"results", true},
                           {"note",
                            "O índice de busca guarda só parte deste projeto (o limite de entradas foi atingido): "
                            "alguns arquivos não são encontrados aqui. Abra-os pela árvore."}}))
      << partial;
  screenshot("projects-quick-open-partial");
  // Searching the small project covers the opposite case and also makes it the open one again, so
  // the large tree is no longer in use when it is deleted below.
  auto whole = open_and_search(root_, "app");
  EXPECT_EQ(whole, (json{{"results", true}, {"note", nullptr}})) << whole;
  // Empties the search box and sends the input event by hand, because setting value from a script
  // fires none and the page would keep showing the old results.
  run(R"($("#quick-open").value = ""; $("#quick-open").dispatchEvent(new InputEvent("input", {bubbles: true})); return true;)");
  std::error_code ec;
  fs::remove_all(big, ec);
}

// The shell is asked for alpha-$((6*7)), and the test looks for alpha-42. The typed line does not
// contain that text, so finding it proves that the shell ran the command and not just that the
// terminal echoed the keys. Panes are remembered by their tag, since elements do not survive the
// reload and the tag is what ties a terminal to its tab afterwards.
TEST(Terminals, TwoTerminalsKeepTheirOutputAcrossAReload) {
  // Two terminals opened with the button, each typed into through its own screen.
  auto typed = run(R"(
    click($("#area-terminals"));
    const before = $$(".term-pane").length;
    const type = (pane, text) => {
      const input = pane.querySelector(".xterm-helper-textarea");
      input.focus();
      input.dispatchEvent(new InputEvent("input", {bubbles: true, data: text, inputType: "insertText"}));
    };
    const rows = (pane) => pane.querySelector(".xterm-rows")?.textContent || "";
    const panes = [];
    for (const word of ["alpha", "beta"]) {
      click($("#new-terminal"));
      const pane = await until(() => $$(".term-pane").length > before + panes.length && $$(".term-pane").at(-1));
      await until(() => /[$#] *$/.test(rows(pane).trim()) || rows(pane).trim().length > 0);
      // Wait for the shell's prompt: typed text then reaches the shell's line editor.
      await until(() => rows(pane).includes("$") || rows(pane).includes("#"));
      type(pane, `echo ${word}-$((6*7))\r`);
      await until(() => rows(pane).includes(`${word}-42`));
      panes.push(pane.dataset.tag);
    }
    const shown = panes.map(tag => rows($(`.term-pane[data-tag="${tag}"]`)));
    return {tags: panes, alpha: shown[0].includes("alpha-42"), beta: shown[1].includes("beta-42")};
  )");
  // ASSERT, because the second half asks for the same output after the reload and has nothing to
  // look for if it was never there.
  ASSERT_EQ(typed["alpha"], true) << typed;
  ASSERT_EQ(typed["beta"], true) << typed;
  screenshot("terminals");

  // Reload the page: both terminals come back as tabs, with their output replayed.
  run(R"(window.__before_reload = true; setTimeout(() => location.reload(), 50); return true;)");
  // Holds the last answer for the failure message. The script before it delays the reload by 50 ms
  // so that its own result can still be returned, and leaves a mark on window; the mark disappears
  // with the old page, which is how the polling below tells the new page from the old one.
  json after;
  // Up to 200 attempts with a pause of 100 ms, so at least 20 seconds before giving up, plus the
  // time the calls themselves take.
  for (int i = 0; i < 200; ++i) {
    // Calls the page directly and not through run(), which would record a test failure for each
    // call that lands in the middle of the reload. Without the prelude the script has to use
    // document.querySelector. A missing #workspace gives undefined, which also differs from false,
    // so the page counts as not ready and the answer is null.
    auto r = host::call_js(*g_host,
                           R"(
      if (window.__before_reload || !window.__VELMOR__ || document.querySelector("#workspace")?.hidden !== false) return null;
      // A hidden terminal is not drawn: each tab is shown before its screen is read.
      const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r())));
      const rows = async (tag) => {
        const tab = [...document.querySelectorAll(".tab")].find(t => t.dataset.tag === tag);
        if (!tab) return "";
        tab.querySelector(".tab-title").click();
        await frames();
        return document.querySelector(`.term-pane[data-tag="${tag}"] .xterm-rows`)?.textContent || "";
      };
      const tags = )" + typed["tags"].dump() +
                               R"(;
      return {alpha: (await rows(tags[0])).includes("alpha-42"), beta: (await rows(tags[1])).includes("beta-42"),
              tabs: [...document.querySelectorAll(".tab")].map(t => t.dataset.tag).filter(t => tags.includes(t)).length};
    )",
                           10000);
    // The type is checked first because a page that is not ready answers null. The loop ends once
    // both outputs are back, since the replay may come after the tabs themselves.
    if (r.ok && r.value.is_object() && r.value["alpha"] == true && r.value["beta"] == true) {
      after = r.value;
      break;
    }
    if (r.ok) after = r.value;
    ::usleep(100 * 1000);  // the page is reloading: ask again shortly
  }
  // The count of 2 covers the tabs whose tags were remembered, so a terminal restored into two
  // tabs would be noticed, while tabs from other tests do not disturb it.
  EXPECT_EQ(after, (json{{"alpha", true}, {"beta", true}, {"tabs", 2}})) << after;
  screenshot("terminals-after-reload");
}

// One typed line prints saved-42, a text that the line itself does not contain, and then ends the
// shell. Waiting for the tab to be marked as ended matters: a reload before that would find the
// shell still alive and bring it back from the live list, which is the case the test before this
// one covers.
TEST(Terminals, AnEndedTerminalComesBackFromItsSavedRecordAfterAReload) {
  // A shell that ended is gone from the core's live list; after a reload the
  // page finds its saved record by tag and shows its history under a banner,
  // with a new shell in the same tab.
  auto ended = run(R"(
    click($("#area-terminals"));
    const before = $$(".term-pane").length;
    click($("#new-terminal"));
    const pane = await until(() => $$(".term-pane").length > before && $$(".term-pane").at(-1));
    const rows = () => pane.querySelector(".xterm-rows")?.textContent || "";
    await until(() => rows().includes("#") || rows().includes("$"));
    const input = pane.querySelector(".xterm-helper-textarea");
    input.focus();
    input.dispatchEvent(new InputEvent("input", {bubbles: true, data: "echo saved-$((40+2)); exit\r", inputType: "insertText"}));
    const tag = pane.dataset.tag;
    const gone = await until(() => $(`.tab.ended[data-tag="${tag}"]`));
    return {tag, ended: !!gone};
  )");
  ASSERT_EQ(ended["ended"], true) << ended;
  run(R"(window.__before_reload = true; setTimeout(() => location.reload(), 50); return true;)");
  json after;
  // Polls across the reload in the same way as the test above: direct calls, null while the old
  // page or an unfinished new one answers, and a mark on window to tell them apart.
  for (int i = 0; i < 200; ++i) {
    auto r = host::call_js(*g_host,
                           R"(
      if (window.__before_reload || !window.__VELMOR__ || document.querySelector("#workspace")?.hidden !== false) return null;
      const tag = )" + ended["tag"].dump() +
                               R"(;
      const pane = document.querySelector(`.term-pane[data-tag="${tag}"]`);
      const tab = [...document.querySelectorAll(".tab")].find(t => t.dataset.tag === tag);
      if (!pane || !tab) return null;
      tab.querySelector(".tab-title").click();
      const banner = document.querySelector(".term-status [data-role=restored]");
      // The history may have scrolled up under the new shell's first lines: scroll to the top.
      const viewport = pane.querySelector(".xterm-viewport");
      if (viewport) viewport.scrollTop = 0;
      await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r())));
      return {history: (pane.querySelector(".xterm-rows")?.textContent || "").includes("saved-42"), banner: !!banner};
    )",
                           10000);
    // Any object is kept, even a partial one, so that a failure shows which of the two was
    // missing. The loop goes on until both are true, as history and banner need not appear in the
    // same attempt.
    if (r.ok && r.value.is_object()) {
      after = r.value;
      if (after["history"] == true && after["banner"] == true) break;
    }
    ::usleep(100 * 1000);  // the page is reloading: ask again shortly
  }
  EXPECT_EQ(after, (json{{"history", true}, {"banner", true}})) << after;
  screenshot("terminals-restored");
}

TEST(Agents, ProfileSelectAndHookInstallerThroughTheirButtons) {
  // A Claude Code default profile in the fake home (its settings file marks the
  // folder in use; no credentials: it needs a sign-in).
  fs::create_directories(g_home / ".claude");
  // Puts the settings back to an empty object, so that the script name found in the file at the
  // end can only come from the installer click in this test.
  std::ofstream(g_home / ".claude" / "settings.json") << "{}\n";
  auto r = run(R"(
    click($("#area-agents"));
    // The list was read when the area first opened: ask again.
    click(await until(() => $("#agent-profiles .panel-head button")));
    const rowOf = () => $(`#agent-profiles tr[data-profile="claude"]`);
    const row = await until(rowOf);
    if (!row) return {error: "no profile", html: $("#agent-profiles").innerText};
    const needsLogin = !!row.querySelector(".badge.warn");
    const select = [...row.querySelectorAll("button")].find(b => b.textContent === "Usar este");
    if (select) click(select);
    const active = !!(await until(() => rowOf()?.querySelector(".badge.ok")));
    click($("#install-hook"));
    const script = await until(() => $("#hook-result code")?.textContent);
    const profiles = $$("#hook-result li").map(li => li.textContent);
    return {needsLogin, active, script, profiles};
  )");
  // The script reads the sign-in badge before it selects the profile. The "Usar este" button is
  // clicked only when it is there, so a profile that is already active passes as well.
  EXPECT_EQ(r["needsLogin"], true) << r;
  EXPECT_EQ(r["active"], true) << r;
  // Path as shown on the page; the next two checks look at the disk, where the script must exist
  // and the profile's settings must mention it.
  EXPECT_EQ(r["script"], (g_home / ".velmor" / "claude-statusline.py").string()) << r;
  EXPECT_TRUE(fs::exists(g_home / ".velmor" / "claude-statusline.py"));
  EXPECT_NE(read_file(g_home / ".claude" / "settings.json").find("claude-statusline.py"), std::string::npos);
  // The installer reports one profile, although the home also has a Codex folder.
  ASSERT_EQ(r["profiles"].size(), 1u) << r;
  screenshot("area-agents-hook");
}

// Follows one agent session from start to end and checks the strip along the way. The usage
// figures come from the files written in configure(), while the session comes from a process
// started here. The steps share the page and the session's tag, so they cannot be reordered
// freely: hiding a profile, for instance, has to come after the usage checks that expect two.
TEST(Notch, StripShowsAnAgentSessionFocusesItsTerminalAndTheUsageOfEachProfile) {
  // A folder to work in, and the fake Claude Code started by typing in a
  // terminal of the page, as a user starts the real one.
  const fs::path work = g_home / "Projects" / "agent-work";
  fs::create_directories(work);
  // Taken from the source tree by absolute path, because the terminal starts in the fake home. The
  // path is put in single quotes on the command line, so spaces in it do no harm, and the variable
  // set in front of it applies to that one command. The "\r" at the end of the line acts as the
  // Enter key.
  const std::string fake = std::string(VELMOR_SOURCE_DIR) + "/tests/fakes/claude";
  auto started = run(R"(
    click($("#area-terminals"));
    const before = $$(".term-pane").length;
    click($("#new-terminal"));
    const pane = await until(() => $$(".term-pane").length > before && $$(".term-pane").at(-1));
    const rows = () => pane.querySelector(".xterm-rows")?.textContent || "";
    await until(() => rows().includes("$") || rows().includes("#"));
    const input = pane.querySelector(".xterm-helper-textarea");
    input.focus();
    const line = )" + json("cd '" + work.string() + "' && FAKE_CLAUDE_STATUS=waiting '" + fake + "'\r").dump() +
                     R"(;
    input.dispatchEvent(new InputEvent("input", {bubbles: true, data: line, inputType: "insertText"}));
    await until(() => rows().includes("fake claude session"));
    // Another terminal comes to the front: the agent's one is behind it.
    click($("#new-terminal"));
    await until(() => $$(".term-pane").length > before + 1);
    return {tag: pane.dataset.tag};
  )");
  // Gives an empty string when the object has no tag. The steps that look up the session by tag
  // would have nothing to search for, so the test stops here in that case.
  const std::string tag = started.value("tag", "");
  ASSERT_FALSE(tag.empty()) << started;

  // The strip lists the session with its state and folder; a click on it
  // (from another area) brings its terminal to the front.
  auto session = run(R"(
    const tag = )" + json(tag).dump() +
                     R"(;
    const button = await until(() => $(`#notch .session[data-tag="${tag}"]`));
    if (!button) return {error: "no session", notch: $("#notch")?.innerText};
    const shown = {state: button.className, name: button.querySelector(".session-name")?.textContent,
                   stateText: button.querySelector(".session-state")?.textContent, id: button.dataset.session};
    click($("#area-prefs"));
    await until(() => $("#prefs-notch"));
    click(button);
    const active = await until(() => $("#area-terminals").classList.contains("active") &&
                                     $(".tab.active")?.dataset.tag === tag && $(".term-pane.shown")?.dataset.tag);
    return {...shown, active};
  )");
  // The name is the last part of the folder the agent was started in, so this also shows that the
  // cd took effect before the session was registered.
  EXPECT_EQ(session["name"], "agent-work") << session;
  // Searched for within the class attribute, because the button carries other classes as well.
  EXPECT_NE(session["state"].get<std::string>().find("state-waiting"), std::string::npos) << session;
  EXPECT_EQ(session["stateText"], " · aguardando você") << session;
  // The script returns the tag only if three things hold together: the terminals area is active,
  // the agent's tab is the active one and its pane is shown. Going to the preferences first, and
  // opening a second terminal before that, makes sure that the click had something to change.
  EXPECT_EQ(session["active"], tag) << session;

  // Usage per profile: refreshed through the strip's own button, each profile
  // with its leading and weekly windows, their fill and reset, and the source.
  auto usage = run(R"(
    click($("#notch .notch-actions button"));
    const windows = (id) => $$(`#notch .usage[data-profile="${id}"] .window`).map(w => ({
      id: w.dataset.window, name: w.querySelector(".window-name")?.textContent,
      percent: w.querySelector(".window-percent")?.textContent, level: w.className.replace("window ", ""),
      resets: !!w.querySelector(".window-reset")}));
    const ready = await until(() => windows("claude").length === 2 && windows("codex").length === 2);
    if (!ready) return {error: "no usage", notch: $("#notch")?.innerHTML};
    const profile = (id) => {
      const el = $(`#notch .usage[data-profile="${id}"]`);
      return {label: el.querySelector(".usage-label").textContent, source: el.dataset.source, windows: windows(id)};
    };
    return {claude: profile("claude"), codex: profile("codex"),
            order: $$("#notch .usage").map(u => u.dataset.profile)};
  )");
  EXPECT_EQ(usage["order"], (json{"claude", "codex"})) << usage;
  // The strip uses its own names for the windows of the record: five_hour appears as "session" and
  // seven_day as "weekly_all". 37.4 is shown as 37% at level ok, and 55 is already at level watch.
  EXPECT_EQ(
      usage["claude"],
      (json{{"label", "Claude"},
            {"source", "statusline"},
            {"windows",
             {{{"id", "session"}, {"name", "sessão"}, {"percent", "37%"}, {"level", "level-ok"}, {"resets", true}},
              {{"id", "weekly_all"},
               {"name", "semana, todos os modelos"},
               {"percent", "55%"},
               {"level", "level-watch"},
               {"resets", true}}}}}))
      << usage;
  // Here 64 is at level watch and 81 at critical. Together with the Claude values this places the
  // first step between 37.4 and 55 and the second between 64 and 81; changing a threshold beyond
  // those bounds breaks these checks.
  EXPECT_EQ(
      usage["codex"],
      (json{{"label", "Codex"},
            {"source", "rollout"},
            {"windows",
             {{{"id", "primary"}, {"name", "5 h"}, {"percent", "64%"}, {"level", "level-watch"}, {"resets", true}},
              {{"id", "secondary"},
               {"name", "semanal"},
               {"percent", "81%"},
               {"level", "level-critical"},
               {"resets", true}}}}}))
      << usage;
  screenshot("notch");

  // The agents area lists the usage report of each profile (ai_usage).
  auto reports = run(R"(
    click($("#area-agents"));
    click(await until(() => $("#agent-usage .panel-head button")));
    const items = await until(() => $$("#agent-usage li[data-profile]").length === 2 && $$("#agent-usage li[data-profile]"));
    if (!items) return {error: "no reports", html: $("#agent-usage")?.innerText};
    return Object.fromEntries(items.map(li => [li.dataset.profile, [...li.querySelectorAll(".chip")].map(c => c.textContent)]));
  )");
  // The chips use the labels stored in the record, "5 h" and "Semana", not the strip's names. The
  // resets were written as 2 hours and 3 days ahead; some time has passed since, so a little less
  // than that remains, and whole units give 1 h and 2 d. A run that takes more than an hour to get
  // here would show different values.
  EXPECT_EQ(reports["claude"], (json{"max", "5 h: 37% · ↻ 1 h", "Semana: 55% · ↻ 2 d"})) << reports;
  // Only the number is checked, the same as for the Claude profile with its plan and two windows.
  EXPECT_EQ(reports["codex"].size(), 3u) << reports;
  screenshot("agents-usage");

  // The strip's settings button opens the notch preferences (through the
  // core's open-settings event); they list both profiles, and hiding one in
  // the notch takes it off the strip.
  auto hidden = run(R"(
    click($("#notch .notch-settings"));
    if (!(await until(() => $("#area-prefs").classList.contains("active")))) return {error: "preferences not opened"};
    const row = await until(() => $(`#notch-profiles .notch-profile[data-profile="codex"]`));
    if (!row) return {error: "no profile rows", html: $("#prefs-notch")?.innerText};
    const listed = $$("#notch-profiles .notch-profile").map(r => r.dataset.profile);
    click(row.querySelector(".profile-enabled"));
    await until(() => !$(`#notch-profiles .notch-profile[data-profile="codex"] .profile-enabled`).checked);
    click($("#prefs-notch .panel-head button.primary"));
    const gone = await until(() => $("#notch .usage[data-profile=claude]") && !$("#notch .usage[data-profile=codex]"));
    $("#prefs-notch").scrollIntoView();
    await new Promise(r => requestAnimationFrame(() => r()));
    return {listed, gone: !!gone};
  )");
  // "gone" requires the Claude usage to be present while the Codex one is missing, so a strip that
  // is empty for a moment while it redraws does not count.
  EXPECT_EQ(hidden, (json{{"listed", {"claude", "codex"}}, {"gone", true}})) << hidden;
  screenshot("prefs-notch");
  // Shown again, so the other tests see the home as it was.
  auto shown_again = run(R"(
    const box = () => $(`#notch-profiles .notch-profile[data-profile="codex"] .profile-enabled`);
    click(box());
    await until(() => box().checked);
    click($("#prefs-notch .panel-head button.primary"));
    return !!(await until(() => $("#notch .usage[data-profile=codex]")));
  )");
  // True once the Codex usage is back on the strip, which shows that the saved preference was
  // applied again and not just the box ticked.
  EXPECT_EQ(shown_again, true);

  // The agent ends when told to; its session leaves the strip.
  auto ended = run(R"(
    const tag = )" +
                   json(tag).dump() + R"(;
    const input = $(`.term-pane[data-tag="${tag}"] .xterm-helper-textarea`);
    input.focus();
    input.dispatchEvent(new InputEvent("input", {bubbles: true, data: "/exit\r", inputType: "insertText"}));
    return !!(await until(() => !$(`#notch .session[data-tag="${tag}"]`)));
  )");
  // The text goes straight to the input of the agent's pane, though the preferences are the area
  // in front at this point. The wait ends when the session's button has left the strip.
  EXPECT_EQ(ended, true);
}

// For commands that may be absent, the script first calls the core itself. A null answer means
// that the command works, and the area must then show its data; otherwise the area must show
// exactly the error text just received. Both ways lead to true, so the expected object is the same
// whether or not the core has the command.
TEST(Areas, EachAreaShowsItsDataOrTheCoresAnswer) {
  // Every area opens from the rail; an area whose command the core lacks shows
  // the core's own answer to it, word for word.
  auto r = run(R"(
    const V = window.__VELMOR__;
    const coreAnswer = async (name) => { try { await V.invoke(name, {}); return null; } catch (e) { return typeof e === "string" ? e : e.message; } };
    const out = {};
    click($("#area-agents"));
    out.agents = !!(await until(() => $("#agent-profiles table, #agent-profiles .muted")));
    const usageError = await coreAnswer("ai_usage");
    out.usage = usageError === null ? !!(await until(() => $("#agent-usage .list, #agent-usage .muted")))
                                    : (await until(() => $("#agent-usage .core-error")?.textContent)) === usageError;
    click($("#area-browser"));
    out.browser = !!(await until(() => $("#browser-area table.grid")));
    click($("#area-remote"));
    const tunnelError = await coreAnswer("tunnel_doctor");
    click(await until(() => $("#run-doctor")));
    out.remote = tunnelError === null ? !!(await until(() => $("#tunnel-doctor .report")))
                                      : (await until(() => $("#tunnel-doctor .core-error")?.textContent)) === tunnelError;
    click($("#area-prefs"));
    out.prefs = !!(await until(() => $("#prefs-terminal") && $("#prefs-notch") && $("#prefs-network")));
    const notchError = await coreAnswer("notch_state");
    out.notch = notchError === null ? !!$("#notch .notch-sessions") : $("#notch .core-error")?.textContent === notchError;
    return out;
  )");
  EXPECT_EQ(
      r,
      (json{{"agents", true}, {"usage", true}, {"browser", true}, {"remote", true}, {"prefs", true}, {"notch", true}}))
      << r;
  // Takes each picture after one animation frame, so that the area just opened has been drawn. For
  // "agents" the script clicks #area-agents and the picture is named area-agents. The notch has no
  // entry because it is a strip and not an area of the rail.
  for (const char* area : {"agents", "browser", "remote", "prefs"}) {
    run(std::string("click($(\"#area-") + area +
        "\")); await new Promise(r => requestAnimationFrame(() => r())); return true;");
    screenshot(std::string("area-") + area);
  }
}

// Takes remote access through its whole life: start, pairing code, a device that redeems it,
// rename, revoke, report, stop. Both sides are real here, as the phone's request goes over HTTP to
// the running bridge while the page watches for the result.
TEST(Remote, StartPairRenameRevokeAndDoctorThroughTheArea) {
  // Remote access on (this computer's address only), then a pairing code with
  // its address and QR code.
  auto offer = run(R"(
    click($("#area-remote"));
    click(await until(() => $("#tunnel-start") && !$("#tunnel-start").disabled && $("#tunnel-start")));
    const running = await until(() => $("#tunnel-state")?.dataset.state === "running");
    if (!running) return {error: "not running", html: $("#tunnel")?.innerText};
    const ways = $$("#tunnel .ways li").map(li => li.dataset.kind);
    click(await until(() => !$("#pair-start").disabled && $("#pair-start")));
    const code = await until(() => $("#pair-code")?.textContent);
    const url = await until(() => $(".pair-url")?.textContent);
    const qr = !!(await until(() => $("#pairing img.qr")));
    return {ways, code, url, qr, sidecar: $("#sidecar-state")?.dataset.state};
  )");
  // Stops the test if the script returned an error, since the code and the address are needed for
  // the request that plays the phone.
  ASSERT_TRUE(offer["code"].is_string()) << offer;
  EXPECT_EQ(offer["ways"], json{"loopback"}) << offer;
  EXPECT_EQ(offer["qr"], true) << offer;
  EXPECT_EQ(offer["sidecar"], "running") << offer;
  const std::string code = offer["code"];
  const std::string url = offer["url"];
  // rfind() with position 0 tests for a prefix. The port is left out of it because it differs from
  // run to run.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  // The code travels in the fragment of the address, the part after "#", which a browser does not
  // send to the server; the phone page has to read it and post it itself, as the request below
  // does.
  ASSERT_NE(url.find("#pair=" + code), std::string::npos) << url;
  screenshot("remote-pairing");

  // A phone redeems the code at the address (as the phone page does).
  const std::string base = url.substr(0, url.find('#'));
  process::RunRequest req;
  req.program = "curl";
  // The arguments are passed as a list, and the body is built by the JSON library, so neither the
  // code nor the name needs quoting by hand.
  req.args = {"-s",
              "-X",
              "POST",
              "-H",
              "Content-Type: application/json",
              "--data",
              json{{"code", code}, {"name", "Pixel"}}.dump(),
              base + "pair"};
  auto posted = process::run_child(req);
  ASSERT_TRUE(posted.ok());
  // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
  // object, so the next check fails and prints what the bridge really sent.
  auto answer = json::parse(posted->out, nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer.contains("deviceId")) << posted->out;

  // The area sees the pairing, lists the phone, renames and revokes it.
  auto devices = run(R"(
    const paired = await until(() => $("#paired")?.textContent);
    const row = await until(() => $("#devices li[data-device]"));
    if (!row) return {error: "no device", paired};
    const first = row.querySelector(".device-title").textContent;
    click(row.querySelector(".device-rename"));
    const input = await until(() => $("#devices .device-name"));
    await typeInto(input, "Pixel 8");
    click(input.form.querySelector("button[type=submit]"));
    const renamed = await until(() => $("#devices .device-title")?.textContent === "Pixel 8" && "Pixel 8");
    window.confirm = () => true;  // the revoke asks first
    click($("#devices .device-revoke"));
    const gone = !!(await until(() => !$("#devices li[data-device]")));
    return {paired, first, renamed, gone};
  )");
  // "Pixel" is the name sent in the request, so it shows that the page learned of the pairing from
  // the bridge. The script replaces window.confirm beforehand, because a real dialog would block
  // the page; the replacement lasts until the page is loaded anew.
  EXPECT_EQ(devices, (json{{"paired", "Pareado: Pixel"}, {"first", "Pixel"}, {"renamed", "Pixel 8"}, {"gone", true}}))
      << devices;

  // The doctor's report, then remote access off.
  auto doctor = run(R"(
    // (An earlier report, from before the start, may still be shown.)
    click($("#run-doctor"));
    const running = (await until(() => $("#tunnel-doctor .report dd[data-key=running]")?.textContent === "✓" && "✓")) ||
                    $("#tunnel-doctor")?.innerText;
    click($("#tunnel-stop"));
    const stopped = await until(() => $("#tunnel-state")?.dataset.state === "stopped" && "stopped");
    return {running, stopped};
  )");
  // An older report may still be on screen, so the script waits for the "running" entry to turn
  // into a check mark and does not settle for the first report it finds. If that does not happen,
  // the text of the report is returned and appears in the failure message. Stopping at the end
  // turns off what this test turned on.
  EXPECT_EQ(doctor, (json{{"running", "✓"}, {"stopped", "stopped"}})) << doctor;
  screenshot("remote-doctor");
}

// The change event is sent by hand because assigning to a select fires none. The switch back to
// pt-BR is part of the check and also a duty to the other tests, which compare texts in Portuguese
// on the same page.
TEST(Language, ChoosingALanguageChangesThePageAndTheCore) {
  auto r = run(R"(
    click($("#area-prefs"));
    const select = await until(() => $("#language"));
    select.value = "en";
    select.dispatchEvent(new Event("change", {bubbles: true}));
    await until(() => $("#area-terminals").textContent === "Terminals");
    const english = {rail: $("#area-terminals").textContent, lang: document.documentElement.lang};
    select.value = "pt-BR";
    select.dispatchEvent(new Event("change", {bubbles: true}));
    await until(() => $("#area-terminals").textContent === "Terminais");
    return {english, back: $("#area-terminals").textContent};
  )");
  EXPECT_EQ(r, (json{{"english", {{"rail", "Terminals"}, {"lang", "en"}}}, {"back", "Terminais"}})) << r;
}

}  // namespace
