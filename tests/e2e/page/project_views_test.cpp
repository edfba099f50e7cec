// The project area as a user works in it, clicked with the real pointer and
// typed with real keys: a PDF and an Office document drawn in the preview, an
// HTML file edited and saved beside its preview, a merge conflict marked in
// the editor, the diff of a file with staged and unstaged changes, and the
// Remote area in Spanish. Screenshots go under the build tree as artifacts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "platform/process/run_child.h"

// Last: Xlib defines macros (Bool, None) that clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace velmor;
using e2e::g_host;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* kPrelude = R"(
  const until = async (cond, ms = 20000) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise(r => setTimeout(r, 50))) {
      const v = await cond();
      if (v) return v;
    }
    return null;
  };
  const $ = (s) => document.querySelector(s);
  const $$ = (s) => [...document.querySelectorAll(s)];
  const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r())));
  await until(() => !$("#workspace").hidden);
)";

json run(const std::string& body, int timeout_ms = 60000) {
  auto r = host::call_js(*g_host, std::string(kPrelude) + body, timeout_ms);
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? r.value : json();
}

using e2e::artifacts_dir;
using e2e::screenshot;
using Shot = e2e::PageShot;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

Rect rect_of(const json& r) {
  return Rect{static_cast<int>(r.value("x", 0.0)), static_cast<int>(r.value("y", 0.0)),
              static_cast<int>(r.value("w", 0.0)), static_cast<int>(r.value("h", 0.0))};
}

// What a region of a screenshot holds: how many pixels are a saturated red
// (what the fixtures draw), how many distinct colours, of how many pixels.
struct Region {
  int red = 0;
  int colours = 0;
  int pixels = 0;
};

Region inspect(const Shot& shot, Rect r) {
  Region out;
  if (!shot.surface) return out;
  cairo_surface_flush(shot.surface);
  const int width = cairo_image_surface_get_width(shot.surface);
  const int height = cairo_image_surface_get_height(shot.surface);
  const int stride = cairo_image_surface_get_stride(shot.surface);
  const unsigned char* data = cairo_image_surface_get_data(shot.surface);
  std::set<uint32_t> seen;
  for (int y = std::max(0, r.y); y < std::min(height, r.y + r.h); ++y) {
    for (int x = std::max(0, r.x); x < std::min(width, r.x + r.w); ++x) {
      uint32_t px = 0;
      std::memcpy(&px, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
      const int red = (px >> 16) & 0xff, green = (px >> 8) & 0xff, blue = px & 0xff;
      if (red > 200 && green < 70 && blue < 70) ++out.red;
      seen.insert(px & 0xffffff);
      ++out.pixels;
    }
  }
  out.colours = static_cast<int>(seen.size());
  return out;
}

// The screen position of the web view's top-left corner.
std::pair<int, int> view_origin() {
  return e2e::on_main([] {
    GtkWidget* w = GTK_WIDGET(g_host->view());
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    return std::pair<int, int>{ox + a.x, oy + a.y};
  });
}

// The pointer moved onto the element `selector` names and its first button
// pressed and released there, as a user clicks. The element is scrolled into
// view first; the answer is false when there is no such element.
bool click(const std::string& selector) {
  auto where = run(R"(
    const el = await until(() => $()" +
                   json(selector).dump() + R"());
    if (!el) return null;
    el.scrollIntoView({block: "nearest", inline: "nearest"});
    await frame();
    const r = el.getBoundingClientRect();
    return {x: r.left + Math.min(r.width / 2, 40), y: r.top + r.height / 2, scale: devicePixelRatio};
  )");
  if (!where.is_object()) return false;
  auto [ox, oy] = view_origin();
  const double scale = where.value("scale", 1.0);
  const int x = ox + static_cast<int>(where.value("x", 0.0) * scale);
  const int y = oy + static_cast<int>(where.value("y", 0.0) * scale);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
  XTestFakeMotionEvent(d, -1, x + 1, y, CurrentTime);
  XFlush(d);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
  // The click reaches the page through the X server and the web view's
  // process; the next step waits for what it does.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return true;
}

// Keys pressed on the X server, each pressed and released: the keys named
// by their keysyms ("Home", "a", "space"); `with_control` holds Control down.
void press_keys(const std::vector<std::string>& names, bool with_control = false) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  if (with_control) XTestFakeKeyEvent(d, control, True, CurrentTime);
  for (const std::string& name : names) {
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
    ASSERT_NE(code, 0) << name;
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  if (with_control) XTestFakeKeyEvent(d, control, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

// The text's lower-case letters, digits and spaces typed key by key.
void type_keys(const std::string& text, bool with_control = false) {
  std::vector<std::string> names;
  for (char c : text) names.push_back(c == ' ' ? "space" : std::string(1, c));
  press_keys(names, with_control);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// git in the repository; a run that may fail (a merge that conflicts) says so.
void git(const fs::path& repo, std::vector<std::string> args, bool may_fail = false) {
  process::RunRequest req;
  req.program = "git";
  req.args = {"-C", repo.string(),
              "-c", "user.name=Velmor Test",
              "-c", "user.email=test@example.invalid",
              "-c", "init.defaultBranch=main",
              "-c", "commit.gpgsign=false"};
  req.args.insert(req.args.end(), args.begin(), args.end());
  auto out = process::run_child(req);
  ASSERT_TRUE(out.ok());
  if (!may_fail) {
    ASSERT_TRUE(out->exited_ok()) << out->err;
  }
}

// A one-page PDF: a red rectangle over most of the page.
std::string red_pdf() {
  const std::string content = "1 0 0 rg 40 40 320 220 re f\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

bool have_soffice() { return std::system("command -v soffice > /dev/null 2>&1") == 0; }

// A repository of the kinds of file a project holds, with a merge left in
// conflict and a file changed both in the index and in the working tree.
class ProjectViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::path(std::getenv("HOME")) / "Projects" / "views";
    fs::create_directories(root_);
    write_text(root_ / "doc.pdf", red_pdf());
    write_text(root_ / "page.html",
               "<!doctype html>\n<html><body><h1>Title</h1>\n"
               "<script>parent.postMessage({shown: document.body.innerText}, \"*\")</script>\n</body></html>\n");
    write_text(root_ / "probe.html", R"(<!doctype html><html><body><script>
      const out = {origin: location.origin};
      try { out.parent = typeof window.parent.__VELMOR__; } catch (e) { out.parent = "refused"; }
      const ask = (name, body) => fetch("ipc://localhost/" + name, {method: "POST", body: JSON.stringify(body),
                                        headers: {"Content-Type": "application/json"}})
        .then(r => r.status, e => "refused");
      Promise.all([ask("fs_write_text", {path: PATH, content: "written from a frame"}),
                   ask("__channel_socket__", {})])
        .then(([write, socket]) => parent.postMessage({...out, write, socket}, "*"));
    </script></body></html>)");
    {
      // The probe names a file it would write if its command ran.
      std::string probe = read_file(root_ / "probe.html");
      probe.replace(probe.find("PATH"), 4, json((root_ / "from-frame.txt").string()).dump());
      write_text(root_ / "probe.html", probe);
    }
    write_text(root_ / "staged.js",
               "const first = 1;\nconst a = 2;\nconst b = 3;\nconst c = 4;\nconst d = 5;\nconst e = 6;\n"
               "const f = 7;\nconst g = 8;\nconst h = 9;\nconst last = 10;\n");
    write_text(root_ / "notes.txt", "shared line\nmiddle\nend\n");
    git(root_, {"init", "-q"});
    git(root_, {"add", "."});
    git(root_, {"commit", "-q", "-m", "start"});
    git(root_, {"checkout", "-q", "-b", "topic"});
    write_text(root_ / "notes.txt", "shared line\ntheir middle\nend\n");
    git(root_, {"commit", "-q", "-am", "theirs"});
    git(root_, {"checkout", "-q", "main"});
    write_text(root_ / "notes.txt", "shared line\nour middle\nend\n");
    git(root_, {"commit", "-q", "-am", "ours"});
    git(root_, {"merge", "-q", "topic"}, true);
    // A change in the index (the first line) and one outside it (the last).
    write_text(root_ / "staged.js",
               std::regex_replace(read_file(root_ / "staged.js"), std::regex("first = 1"), "first = 100"));
    git(root_, {"add", "staged.js"});
    write_text(root_ / "staged.js",
               std::regex_replace(read_file(root_ / "staged.js"), std::regex("last = 10"), "last = 1000"));
    if (have_soffice()) {
      // The Office document, made by LibreOffice from a page with large red words.
      char tmpl[] = "/tmp/velmor-docx-XXXXXX";
      const fs::path work = ::mkdtemp(tmpl);
      write_text(work / "report.html",
                 "<html><body><p style=\"color:#ff0000;font-size:96pt\"><b>REPORT</b></p>"
                 "<p>Drawn through its PDF.</p></body></html>");
      process::RunRequest req;
      req.program = "soffice";
      req.args = {"-env:UserInstallation=file://" + (work / "profile").string(),
                  "--headless",
                  "--infilter=HTML (StarWriter)",
                  "--convert-to",
                  "docx:MS Word 2007 XML",
                  (work / "report.html").string(),
                  "--outdir",
                  work.string()};
      auto made = process::run_child(req);
      if (made.ok() && fs::exists(work / "report.docx")) fs::copy_file(work / "report.docx", root_ / "report.docx");
      fs::remove_all(work);
    }
  }

  // The project open in the project area, through the folder browser.
  static void open_project() {
    auto opened = run(R"(
      $("#area-projects").click();
      const root = )" +
                      json(root_.string()).dump() +
                      R"(;
      if ($(`.tree-row[data-path="${root}/doc.pdf"]`)) return true;
      const change = await until(() => $("#change-project") || $("#folder-path"));
      if (change.id === "change-project") change.click();
      // The browser first lists where it starts; the typed path comes after.
      const input = await until(() => $(".folder-list") && $("#folder-path"));
      input.value = root;
      input.dispatchEvent(new InputEvent("input", {bubbles: true, data: root, inputType: "insertText"}));
      await frame();
      input.form.querySelector("button[type=submit]").click();
      await until(() => $$(".folder-list button").some(b => b.textContent.includes("doc.pdf")) && !$("#open-folder").disabled);
      $("#open-folder").click();
      return !!(await until(() => $(`.tree-row[data-path="${root}/doc.pdf"]`))) ||
             {value: $("#folder-path")?.value, area: $("#projects-area")?.innerText.slice(0, 2000)};
    )");
    ASSERT_EQ(opened, true) << opened;
  }

  static std::string row(const std::string& name) { return ".tree-row[data-path=\"" + (root_ / name).string() + "\"]"; }

  // The preview frame's place on the screenshot, once its document loaded.
  static Rect preview_frame() {
    auto r = run(R"(
      const f = await until(() => $("#preview-pane iframe"));
      if (!f) return null;
      const b = f.getBoundingClientRect();
      return {x: b.left * devicePixelRatio, y: b.top * devicePixelRatio, w: b.width * devicePixelRatio,
              h: b.height * devicePixelRatio};
    )");
    return r.is_object() ? rect_of(r) : Rect{};
  }

  // Waits until the frame's region of a screenshot shows `want` red pixels.
  static Region drawn_in_frame(const std::string& name, int want) {
    Region seen;
    for (int i = 0; i < 40; ++i) {
      Rect frame = preview_frame();
      auto shot = screenshot(name);
      seen = inspect(*shot, frame);
      if (seen.red >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return seen;
  }

  static fs::path root_;
};
fs::path ProjectViews::root_;

TEST_F(ProjectViews, APdfIsDrawnInThePreviewFrameWhichCannotCallTheProgram) {
  open_project();
  ASSERT_TRUE(click(row("doc.pdf")));
  // A PDF offers its preview; the pane draws it with the web view's viewer.
  ASSERT_TRUE(click("#open-preview"));
  auto frame = run(R"(
    const f = await until(() => $("#preview-pane iframe"));
    return f ? {sandbox: f.getAttribute("sandbox"), src: f.getAttribute("src").replace(/^preview:\/\/[^/]+\//, "preview://KEY/")} : null;
  )");
  EXPECT_EQ(frame, (json{{"sandbox", nullptr}, {"src", "preview://KEY/doc.pdf"}})) << frame;
  // The page's red rectangle is on screen: the frame is not one flat colour.
  Region drawn = drawn_in_frame("project-pdf-preview", 5000);
  EXPECT_GE(drawn.red, 5000) << "red " << drawn.red << " of " << drawn.pixels;
  EXPECT_GT(drawn.colours, 3);

  // The same frame, given a page of the project that tries the program's
  // commands: it cannot reach the page's window object, and the core refuses
  // its requests, so nothing is written.
  auto probe = run(R"(
    const f = $("#preview-pane iframe");
    const said = new Promise(r => window.addEventListener("message", e => e.data && "write" in e.data && r(e.data)));
    f.src = f.getAttribute("src").replace(/doc\.pdf$/, "probe.html");
    const v = await Promise.race([said, new Promise(r => setTimeout(() => r({timeout: true}), 10000))]);
    v.origin = String(v.origin).replace(/^preview:\/\/[^/]+$/, "preview://KEY");
    return {...v, sandbox: f.getAttribute("sandbox")};
  )");
  EXPECT_EQ(probe["origin"], "preview://KEY") << probe;
  EXPECT_EQ(probe["parent"], "refused") << probe;
  EXPECT_EQ(probe["sandbox"], nullptr) << probe;
  for (const char* asked : {"write", "socket"}) EXPECT_NE(probe[asked], 200) << asked << " " << probe;
  EXPECT_FALSE(fs::exists(root_ / "from-frame.txt"));
  ASSERT_TRUE(click("#preview-pane .file-head button[title]"));
}

TEST_F(ProjectViews, AnOfficeDocumentIsDrawnThroughItsPdf) {
  if (!fs::exists(root_ / "report.docx")) GTEST_SKIP() << "LibreOffice is not installed: no document to convert";
  open_project();
  ASSERT_TRUE(click(row("report.docx")));
  ASSERT_TRUE(click(".file-view .empty button.primary"));
  auto frame = run(R"(
    const f = await until(() => $("#preview-pane iframe"), 120000);
    return f ? {sandbox: f.getAttribute("sandbox"), pdf: /\.pdf$/.test(f.getAttribute("src"))} : $("#preview-pane")?.innerText;
  )",
                   150000);
  EXPECT_EQ(frame, (json{{"sandbox", nullptr}, {"pdf", true}})) << frame;
  Region drawn = drawn_in_frame("project-docx-preview", 800);
  EXPECT_GE(drawn.red, 800) << "red " << drawn.red << " of " << drawn.pixels;
  ASSERT_TRUE(click("#preview-pane .file-head button[title]"));
}

TEST_F(ProjectViews, AnHtmlFileIsEditedAndSavedWithItsPreviewBeside) {
  open_project();
  ASSERT_TRUE(click(row("page.html")));
  auto opened = run(R"(
    const line = await until(() => $$(".cm-line").find(l => l.textContent.includes("<h1>Title</h1>")));
    return {editor: !!line, offersPreview: $("#open-preview")?.classList.contains("primary")};
  )");
  EXPECT_EQ(opened, (json{{"editor", true}, {"offersPreview", true}})) << opened;
  // Click at the start of the heading's text and type; Ctrl+S saves.
  ASSERT_TRUE(click(".cm-line:nth-child(2)"));
  press_keys({"Home"});
  type_keys("edited ");
  auto typed = run(
      R"(return await until(() => $$(".cm-line").some(l => l.textContent.startsWith("edited ")) && !$("#save").disabled);)");
  ASSERT_EQ(typed, true) << run("return $('.cm-content').textContent;");
  type_keys("s", true);
  auto saved = run(R"(return await until(() => $("#save-state").textContent === "Salvo." && "saved");)");
  EXPECT_EQ(saved, "saved");
  EXPECT_NE(read_file(root_ / "page.html").find("<!doctype html>\nedited <html><body><h1>Title</h1>\n"),
            std::string::npos)
      << read_file(root_ / "page.html");

  // The preview beside shows the saved page.
  auto shown = run(R"(
    const said = new Promise(r => window.addEventListener("message", e => e.data && "shown" in e.data && r(e.data.shown)));
    $("#open-preview").click();
    return await Promise.race([said, new Promise(r => setTimeout(() => r(null), 10000))]);
  )");
  EXPECT_TRUE(shown.is_string() && std::regex_search(shown.get<std::string>(), std::regex("^edited\\s+Title")))
      << shown;
  screenshot("project-html-edited");
  ASSERT_TRUE(click("#preview-pane .file-head button[title]"));
}

TEST_F(ProjectViews, MergeConflictBlocksAreMarkedInTheEditor) {
  open_project();
  auto badge = run(R"(
    const b = await until(() => $(`)" +
                   row("notes.txt") +
                   R"( .badge`));
    return b ? {letter: b.textContent, words: b.title, hidden: !$(`.tree-row[data-path$="/.git"]`)} : null;
  )");
  EXPECT_EQ(badge, (json{{"letter", "!"}, {"words", "Em conflito"}, {"hidden", true}})) << badge;
  ASSERT_TRUE(click(row("notes.txt")));
  auto marked = run(R"js(
    await until(() => $$(".cm-line[data-conflict]").length >= 5);
    const lines = $$(".cm-line").map(l => [l.dataset.conflict || "", l.textContent.replace(/ .*/, "")]);
    const colour = (part) => getComputedStyle($(`.cm-line[data-conflict="${part}"]`)).backgroundColor;
    const backgrounds = new Set(["marker-ours", "ours", "theirs"].map(colour));
    backgrounds.add(getComputedStyle($(".cm-line:not([data-conflict])")).backgroundColor);
    return {lines, distinct: backgrounds.size};
  )js");
  EXPECT_EQ(marked["lines"], json::parse(R"([["", "shared"], ["marker-ours", "<<<<<<<"], ["ours", "our"],
                                             ["marker-separator", "======="], ["theirs", "their"],
                                             ["marker-theirs", ">>>>>>>"], ["", "end"], ["", ""]])"))
      << marked;
  EXPECT_EQ(marked["distinct"], 4) << marked;
  // The editor counts the blocks and takes the caret to the next one.
  ASSERT_TRUE(click("#next-conflict"));
  auto found = run(R"(
    const line = await until(() => $(".cm-activeLine[data-conflict]"));
    return {count: $("#conflict-count")?.textContent, at: line?.dataset.conflict ?? null};
  )");
  EXPECT_EQ(found, (json{{"count", "1 bloco(s) em conflito"}, {"at", "marker-ours"}})) << found;
  screenshot("project-conflict-marked");
}

TEST_F(ProjectViews, TheDiffShowsStagedAndUnstagedChangesSideBySideAndInline) {
  open_project();
  ASSERT_TRUE(click(row("staged.js")));
  ASSERT_TRUE(click("#show-diff"));
  auto split = run(R"(
    if (!(await until(() => $("#diff-view .cm-mergeView .cm-merge-b .cm-changedLine")))) {
      const split = $("#diff-split");
      if (split && !split.classList.contains("active")) split.click();
    }
    await until(() => $$("#diff-view .cm-merge-b .cm-changedLine").length >= 2);
    const changed = (side) => $$(`#diff-view .cm-merge-${side} .cm-changedLine`).map(l => l.textContent);
    // Words take the editor's colours: a keyword as the editor draws it.
    const keyword = [...$$("#diff-view .cm-merge-b .cm-line")[0].querySelectorAll("span")].find(s => s.textContent === "const");
    return {before: changed("a"), after: changed("b"), where: $$("#diff-view .diff-where").map(b => b.textContent),
            keyword: keyword ? getComputedStyle(keyword).color : null};
  )");
  EXPECT_EQ(split["before"], (json{"const first = 1;", "const last = 10;"})) << split;
  EXPECT_EQ(split["after"], (json{"const first = 100;", "const last = 1000;"})) << split;
  EXPECT_EQ(split["where"], (json{"Mudanças no índice", "Mudanças fora do índice"})) << split;
  EXPECT_EQ(split["keyword"], "rgb(255, 154, 213)") << split;
  screenshot("project-diff-split");

  ASSERT_TRUE(click("#diff-inline"));
  auto inline_view = run(R"(
    await until(() => $$("#diff-view .cm-deletedChunk").length >= 2);
    return {deleted: $$("#diff-view .cm-deletedChunk").map(c => c.textContent),
            inserted: $$("#diff-view .cm-changedLine").map(l => l.textContent)};
  )");
  EXPECT_EQ(inline_view["deleted"], (json{"const first = 1;", "const last = 10;"})) << inline_view;
  EXPECT_EQ(inline_view["inserted"], (json{"const first = 100;", "const last = 1000;"})) << inline_view;
  screenshot("project-diff-inline");
  ASSERT_TRUE(click("#diff-split"));
}

TEST(PreferencesForm, FieldsWithoutRawValuesAndASavedOrFailedNotice) {
  // The agents' profiles in use are fields, not a document's text: the
  // profile's id, or words for the default one.
  auto agents = run(R"(
    $("#area-prefs").click();
    const fields = await until(() => $$("#active-profiles input[data-agent]").length && $$("#active-profiles input[data-agent]"));
    if (!fields) return $("#prefs-agents")?.innerText ?? null;
    const active = (await window.__VELMOR__.invoke("get_preferences")).agents.activeProfile;
    return {fields: fields.map(f => [f.dataset.agent, f.value === (active[f.dataset.agent] || "perfil padrão"), f.readOnly]),
            raw: /[{}]/.test($("#prefs-agents").innerText)};
  )");
  EXPECT_EQ(agents, json::parse(R"({"fields": [["claude", true, true], ["codex", true, true]], "raw": false})"))
      << agents;

  // A name longer than the core takes: the save fails, and says why beside its button.
  const auto name_field = std::string(R"js(
    const nameInput = () => $$("#prefs-network label.field").find(l => l.querySelector("span")?.textContent === "Nome deste computador")?.querySelector("input");
    const setName = async (v) => {
      const input = nameInput();
      input.value = v;
      input.dispatchEvent(new InputEvent("input", {bubbles: true, data: v, inputType: "insertText"}));
      await frame();
    };
  )js");
  auto edited = run(name_field + R"(
    const before = nameInput()?.value;
    await setName("x".repeat(5000));
    return {before, notice: $("#prefs-notice-network")?.dataset.state};
  )");
  ASSERT_TRUE(edited["before"].is_string()) << edited;
  EXPECT_EQ(edited["notice"], "changed") << edited;
  ASSERT_TRUE(click("#prefs-network .panel-head button.primary"));
  auto failed = run(R"(
    const n = await until(() => $("#prefs-notice-network")?.dataset.state === "failed" && $("#prefs-notice-network"));
    return n ? n.textContent : $("#prefs-network")?.innerText;
  )");
  EXPECT_EQ(failed,
            "Não foi possível salvar: invalid args `next` for command `set_preferences`: invalid length 5000 at "
            "network.desktopName, expected a string of at most 4096 bytes")
      << failed;
  screenshot("prefs-save-failed");

  // The name as it was: saved, and said so.
  run(name_field + "await setName(" + edited["before"].dump() + "); return true;");
  ASSERT_TRUE(click("#prefs-network .panel-head button.primary"));
  auto saved = run(R"(
    const n = await until(() => $("#prefs-notice-network")?.dataset.state === "saved" && $("#prefs-notice-network"));
    return n ? n.textContent : $("#prefs-network")?.innerText;
  )");
  EXPECT_EQ(saved, "Preferências salvas.") << saved;
}

TEST(RemoteInSpanish, NoPortugueseWordIsLeftOnTheArea) {
  auto area = run(R"(
    $("#area-prefs").click();
    const select = await until(() => $("#language"));
    select.value = "es";
    select.dispatchEvent(new Event("change", {bubbles: true}));
    await until(() => $("#area-terminals").textContent === "Terminales");
    $("#area-remote").click();
    (await until(() => $("#tunnel-start") && !$("#tunnel-start").disabled && $("#tunnel-start"))).click();
    await until(() => $("#tunnel-state")?.dataset.state === "running");
    (await until(() => !$("#pair-start").disabled && $("#pair-start"))).click();
    await until(() => $(".pair-url") && $("#pairing .pairing .muted"));
    // (A report from an earlier run may still be shown: this run's is a new one.)
    const earlier = $("#tunnel-doctor .report");
    $("#run-doctor").click();
    await until(() => $("#tunnel-doctor .report") !== earlier && $("#tunnel-doctor .report dd[data-key=running]") &&
                      !$("#run-doctor").disabled);
    await frame();
    const text = $("#remote").innerText + "\n" + $("#update").textContent + "\n" + $("#update-status").textContent;
    // Words of Portuguese that Spanish does not share.
    const portuguese = /(?<!\p{L})(não|você|celular|computador|endereço|endereços|telefone|precisa|aparelho|pareamento|pareado|parear|rede|ainda|atualizar|atualizações|só|são|também|conexão)(?!\p{L})/giu;
    return {text, portuguese: [...text.matchAll(portuguese)].map(m => m[0]), update: $("#update").textContent};
  )",
                  90000);
  screenshot("remote-spanish");
  const std::string text = area.value("text", "");
  ASSERT_FALSE(text.empty()) << area;
  EXPECT_EQ(area["update"], "Buscar actualizaciones") << area;
  EXPECT_EQ(area["portuguese"], json::array()) << text;
  // Back to the catalog's language and remote access off, as the other tests expect.
  run(R"(
    $("#tunnel-stop")?.click();
    await until(() => $("#tunnel-state")?.dataset.state === "stopped");
    $("#area-prefs").click();
    const select = await until(() => $("#language"));
    select.value = "pt-BR";
    select.dispatchEvent(new Event("change", {bubbles: true}));
    return await until(() => $("#area-terminals").textContent === "Terminais");
  )");
}

}  // namespace
