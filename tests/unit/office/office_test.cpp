/*
 * Runs the office to PDF conversion against a shell script that poses as soffice, so results,
 * failures and delays are under the test's control. A document is checked first, then looked up in
 * the cache folder by its key, and converted if no PDF is there or a new run is forced. The script
 * logs each run, which lets the tests tell a reused PDF from a new one. The cache folder is also
 * served through the preview scheme. One last test uses a real LibreOffice where it is installed.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "fakes/fake_app.h"
#include "support/proc.h"
#include "support/temp_dir.h"
#include "workspace/office/office_commands.h"
#include "workspace/office/office_convert.h"
#include "workspace/preview/preview_scheme.h"

using namespace velmor;
using namespace velmor::workspace;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) { return support::read_file(p); }

using velmor::support::process_alive;

struct Office : ::testing::Test {
  support::TempDir dir{"velmor-office"};
  // These are initialized in declaration order, so dir and base have to stay ahead of the paths
  // built from them. SetUp does not create the cache folder.
  fs::path base = dir.path(), cache = base / "cache", bin = base / "bin", docs = base / "docs";
  PreviewRoots roots;

  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(docs);
  }

  // A stand-in for soffice: records each run, then runs `body` with $out (the
  // output folder) and $doc (the document) set.
  void fake_soffice(const std::string& body) {
    // The loop takes the argument after --outdir as $out and leaves the last argument in $doc.
    // With "--outdir /t /docs/a.odt" that gives out=/t, doc=/docs/a.odt and name=a. The options
    // therefore have to come before the document.
    std::ofstream(bin / "soffice")
        << "#!/bin/sh\n"
           "echo run >> '" +
               (base / "runs").string() +
               "'\n"
               "out=; doc=; prev=\n"
               "for a; do [ \"$prev\" = --outdir ] && out=\"$a\"; prev=\"$a\"; doc=\"$a\"; done\n"
               "name=$(basename \"$doc\"); name=\"${name%.*}\"\n"
        << body << "\n";
    fs::permissions(bin / "soffice", fs::perms::owner_all);
  }
  // The script appends one line per run. A missing log reads as zero runs.
  int runs() {
    std::ifstream in(base / "runs");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  OfficeOptions options() {
    OfficeOptions o;
    o.cache_dir = cache;
    // Without fixed candidates, and with the search limited to the test's own bin folder, an
    // installed LibreOffice cannot be picked up by accident.
    o.soffice_candidates = {};
    o.search_path = bin.string();
    return o;
  }
  std::string doc(const std::string& name, const std::string& text = "content") {
    std::ofstream(docs / name, std::ios::binary) << text;
    return (docs / name).string();
  }
  // For calls that must fail. An unexpected success is reported and yields an empty NativeError,
  // so the caller's comparison fails too instead of reading an error that is not there.
  NativeError error(OfficeQueue& q, const std::string& path) {
    auto r = office_to_pdf(q, roots, path, false);
    EXPECT_FALSE(r.ok()) << path;
    return r.ok() ? NativeError{} : std::get<NativeError>(r.error());
  }
};

// printf turns %% into a single percent sign, so the file holds "%PDF-1.4 fake", the 13 bytes the
// conversion test expects as size.
const char* kWritePdf = "printf '%%PDF-1.4 fake' > \"$out/$name.pdf\"";

}  // namespace

TEST(OfficeHelpers, FileUrlAndKey) {
  // The space is escaped, while slash, dot, underscore and tilde stay. In the next line ç becomes
  // two escapes, one for each of its UTF-8 bytes.
  EXPECT_EQ(office_file_url("/home/Ana Maria/.local/x_y~z"), "file:///home/Ana%20Maria/.local/x_y~z");
  EXPECT_EQ(office_file_url("/t/ç"), "file:///t/%C3%A7");
  // The key is a 64-bit hash of path and both numbers joined by bars, written as 16 hex digits. A
  // change to any of the three leads to another cache file.
  EXPECT_EQ(office_cache_key("/d/a.docx", 5, 7), hex16(fnv1a64("/d/a.docx|5|7")));
  EXPECT_EQ(office_cache_key("/d/a.docx", 5, 7).size(), 16u);
}

TEST_F(Office, RefusedArguments) {
  auto opts = options();
  // The limit is inclusive: 11 bytes are refused as too large, while the 10 byte Report.DOCX at
  // the end passes and fails only for want of soffice. That case also shows that the extension's
  // case does not matter.
  opts.max_document_bytes = 10;
  OfficeQueue q(opts);
  // A folder with a document extension gets a message of its own rather than the one for
  // unsupported types.
  fs::create_directories(docs / "pkg.pages");
  struct Case {
    std::string path;
    std::string code;
    std::string key;
  } cases[] = {
      {"docs/a.docx", "invalid", "native.error.pathRelative"},
      {doc("notes.txt"), "unsupported", "native.error.officeUnsupported"},
      {doc("README"), "unsupported", "native.error.officeUnsupported"},
      {(docs / "pkg.pages").string(), "unsupported", "native.error.officePackage"},
      {doc("big.docx", std::string(11, 'x')), "too_large", "native.error.officeTooLarge"},
  };
  for (auto& c : cases) EXPECT_EQ(error(q, c.path), (NativeError{c.code, app::tr(c.key)})) << c.path;
  // Checked apart from the table because the system's reason is appended to the translated text.
  auto missing = error(q, (docs / "gone.docx").string());
  EXPECT_EQ(missing.code, "io");
  EXPECT_EQ(missing.message, app::tr("native.error.fileNotFound") + ": No such file or directory (os error 2)");
  // No soffice anywhere.
  EXPECT_EQ(error(q, doc("Report.DOCX", std::string(10, 'x'))),
            (NativeError{"missing_tool", app::tr("native.error.libreOfficeMissingWindows")}));
}

TEST_F(Office, ConvertsThenReusesTheCachedPdf) {
  fake_soffice(kWritePdf);
  OfficeQueue q(options());
  const std::string path = doc("Report.DOCX");
  auto first = office_to_pdf(q, roots, path, false);
  ASSERT_TRUE(first.ok()) << error_text(first.error());
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->size, 13u);
  EXPECT_EQ(fs::path(first->pdfPath).parent_path(), cache);
  // The PDF, its .touch file and the URL share this stem.
  const std::string cache_key = fs::path(first->pdfPath).stem().string();
  EXPECT_EQ(first->url, "preview://" + preview_project_key(cache.string()) + "/" + cache_key + ".pdf");
  EXPECT_TRUE(fs::exists(cache / (cache_key + ".touch")));
  // The page can load it through the preview scheme.
  auto served = serve_preview_request(roots, first->url);
  // The fixture's roots start out empty, so the conversion itself must have registered the cache
  // folder for this request to succeed.
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type(), "application/pdf");
  // No temporary folder is left behind.
  for (auto& e : fs::directory_iterator(cache)) EXPECT_NE(e.path().filename().string().rfind("tmp-", 0), 0u);

  fs::remove(bin / "soffice");  // reuse needs no LibreOffice
  auto second = office_to_pdf(q, roots, path, false);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->pdfPath, first->pdfPath);
  EXPECT_EQ(second->url, first->url);
  EXPECT_EQ(runs(), 1);

  // The script writes other bytes than before, so the forced result can be told from the cached
  // PDF.
  fake_soffice("printf 'newer pdf' > \"$out/$name.pdf\"");
  auto forced = office_to_pdf(q, roots, path, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_FALSE(forced->cached);
  EXPECT_EQ(slurp(forced->pdfPath), "newer pdf");

  // A saved document gets a new key.
  std::this_thread::sleep_for(10ms);
  // The text grows from 7 to 14 bytes, and the pause before it gives the file a later modification
  // time, so the document differs in both.
  doc("Report.DOCX", "edited content");
  auto edited = office_to_pdf(q, roots, path, false);
  ASSERT_TRUE(edited.ok());
  EXPECT_FALSE(edited->cached);
  EXPECT_NE(edited->pdfPath, first->pdfPath);
}

TEST_F(Office, CommandAnswersInRecordOrder) {
  fake_soffice(kWritePdf);
  auto app = std::make_shared<fakes::FakeApp>();
  auto states = std::make_shared<app::StateRegistry>();
  // The command takes its queue and preview roots from the registry, so both are put there before
  // it runs.
  states->manage(std::make_shared<OfficeQueue>(options()));
  states->manage(std::make_shared<PreviewRoots>());
  app::Runtime rt(1, 1);
  app::Dispatcher d(app, states, &rt);
  register_office_commands(d);
  auto a = d.run_now(*app::find_command("office_convert"), json{{"path", doc("a.odt")}});
  ASSERT_TRUE(a.ok()) << error_to_json(a.error).dump();
  // Parsed from the answer's text into ordered_json, which keeps the members as written. A plain
  // json object would sort them by name and hide a wrong order.
  const auto pdf = nlohmann::ordered_json::parse(a.text);
  std::vector<std::string> names;
  for (auto& [k, v] : pdf.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"pdfPath", "url", "cached", "size"}));
  EXPECT_EQ(a.value["cached"], false);
}

TEST_F(Office, ExitCodeOnlyMattersWithoutAPdf) {
  OfficeQueue q(options());
  // The script fails after writing the PDF, and the result still counts.
  fake_soffice(std::string(kWritePdf) + "\nexit 3");
  auto r = office_to_pdf(q, roots, doc("a.odt"), false);
  ASSERT_TRUE(r.ok());
  // The reverse case: a clean exit without a PDF is an error, and its message carries the exit
  // code 0. A second document is used so the first one's cached PDF cannot answer.
  fake_soffice("exit 0");
  EXPECT_EQ(error(q, doc("b.odt")), (NativeError{"io", app::tr("native.error.libreOfficeNoPdf", {{"code", "0"}})}));
  EXPECT_FALSE(fs::exists(cache / "b.pdf"));
}

TEST_F(Office, TimeoutKillsEverythingSofficeStarted) {
  // soffice's wrapper starts the real program as a child; both must go.
  const fs::path pidfile = base / "child.pid";
  // The script stores the child's process id and then waits for it, so both processes are still
  // running when the timeout strikes.
  fake_soffice("sleep 600 & echo $! > '" + pidfile.string() + "'\nwait");
  auto opts = options();
  opts.timeout = 500ms;
  OfficeQueue q(opts);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error(q, doc("slow.pptx")), (NativeError{"timeout", app::tr("native.error.libreOfficeTimeout")}));
  // The child would sleep for 600 seconds, so returning within five shows that the call did not
  // wait for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t child = 0;
  std::ifstream(pidfile) >> child;
  ASSERT_GT(child, 0);
  bool alive = true;
  // A killed process can stay visible for a moment, so its end is polled for up to 100 times 20
  // ms, about two seconds.
  for (int i = 0; i < 100 && alive; ++i) {
    alive = process_alive(child);
    if (alive) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(alive);
  // Keeps a failed test from leaving the sleeping process behind.
  if (alive) ::kill(child, SIGKILL);
  for (auto& e : fs::directory_iterator(cache)) EXPECT_NE(e.path().filename().string().rfind("tmp-", 0), 0u);
}

TEST_F(Office, ConcurrentCallsConvertOnce) {
  // The half second delay gives the second call time to arrive while the first is still
  // converting.
  fake_soffice(std::string("sleep 0.5\n") + kWritePdf);
  OfficeQueue q(options());
  const std::string path = doc("deck.pptx");
  auto a = std::async(std::launch::async, [&] { return office_to_pdf(q, roots, path, false); });
  auto b = std::async(std::launch::async, [&] { return office_to_pdf(q, roots, path, false); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok());
  ASSERT_TRUE(rb.ok());
  // Either thread may come first, so the test asks that one result is new and the other cached,
  // not which is which.
  EXPECT_NE(ra->cached, rb->cached);
  EXPECT_EQ(runs(), 1);
}

TEST_F(Office, PruneDropsLeastRecentlyUsed) {
  fs::create_directories(cache);
  // Writes a PDF of the given size and puts the age on its .touch file, or on the PDF itself when
  // there is none. With a .touch file the PDF's own time is set to now, so a prune that looked at
  // the PDF would choose wrongly.
  auto put = [&](const std::string& name, size_t size, int age_s, bool touch) {
    std::ofstream(cache / (name + ".pdf")) << std::string(size, 'p');
    auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age_s);
    fs::last_write_time(cache / (name + ".pdf"), touch ? fs::file_time_type::clock::now() : when);
    if (touch) {
      std::ofstream(cache / (name + ".touch"));
      fs::last_write_time(cache / (name + ".touch"), when);
    }
  };
  put("old", 400, 300, true);         // used long ago (its PDF itself looks new)
  put("untouched", 400, 200, false);  // no .touch: its own time counts
  put("recent", 400, 100, true);
  put("newest", 400, 0, true);
  // Four files of 400 bytes make 1600. Dropping "old" leaves 1200, still above 1000, and dropping
  // "untouched" leaves 800, where pruning stops.
  prune_office_cache(cache, 1000);
  EXPECT_FALSE(fs::exists(cache / "old.pdf"));
  EXPECT_FALSE(fs::exists(cache / "old.touch"));
  EXPECT_FALSE(fs::exists(cache / "untouched.pdf"));
  EXPECT_TRUE(fs::exists(cache / "recent.pdf"));
  EXPECT_TRUE(fs::exists(cache / "newest.pdf"));
  prune_office_cache(cache, 1000);  // within budget: nothing more goes
  EXPECT_TRUE(fs::exists(cache / "recent.pdf"));
}

TEST_F(Office, RealLibreOfficeConvertsRtf) {
  OfficeOptions opts = options();
  // Puts back the default candidates that the fixture had emptied, and the next line lifts the
  // limit to the fake bin folder.
  opts.soffice_candidates = OfficeOptions().soffice_candidates;
  opts.search_path.reset();
  if (!find_soffice(opts)) GTEST_SKIP() << "LibreOffice is not installed";
  OfficeQueue q(opts);
  auto r = office_to_pdf(q, roots, doc("letter.rtf", "{\\rtf1\\ansi Hello from Velmor.\\par}"), false);
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(slurp(r->pdfPath).substr(0, 5), "%PDF-");
  EXPECT_GT(r->size, 100u);
}
