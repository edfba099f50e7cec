/*
 * Serves preview requests from a real folder tree and checks the status, body and headers of the
 * answers. The fixture builds a project folder with other files beside it, registers the project
 * and keeps the key that registration returns. The tests put that key into URIs and hand them to
 * serve_preview_request with the same PreviewRoots. An answer carries either text or an open file
 * with an offset and a length, and body_of turns both into a string to compare. The key's form and
 * the content type table are checked without any folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "app/i18n.h"
#include "workspace/preview/preview_roots.h"
#include "workspace/preview/preview_scheme.h"

using namespace velmor;
using namespace velmor::workspace;
namespace fs = std::filesystem;

namespace {

struct Site : ::testing::Test {
  fs::path base;
  fs::path root;
  PreviewRoots roots;
  std::string key;

  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "velmor-preview-XXXXXX").string();
    base = fs::canonical(::mkdtemp(tmpl.data()));
    root = base / "site";
    // Each file holds its own relative path as text, so a body tells which file was served. The
    // names with a stray percent sign are not valid escapes, and the last name is U+FFFD in UTF-8.
    for (auto rel : {"index.html", "docs/index.html", "a b.html", "a/b.html", "100%.html", "%zz.html", "Photo.PNG",
                     "archive.tar.gz", "Makefile", "style.css", "\xEF\xBF\xBD.html"})
      file(root / rel, rel);
    fs::create_directories(root / "nodocs");
    // "siteX" starts with the same letters as the project folder "site": a containment check that
    // compared plain string prefixes would take this file for part of the project.
    file(base / "siteX/secret.html", "secret");
    file(base / "outside.html", "outside");
    // The link's own path is inside the project while its target is outside, so only resolving the
    // link reveals the escape.
    fs::create_symlink(base / "outside.html", root / "leak.html");
    auto k = register_preview_root(roots, root.string());
    ASSERT_TRUE(k.ok());
    key = *k;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static void file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  PreviewResponse get(const std::string& uri) { return serve_preview_request(roots, uri); }
};

// The body as the page receives it: the text, or the file part read back.
std::string body_of(const PreviewResponse& r) {
  if (!r.file) return r.body;
  std::string out(r.file->length, '\0');
  // pread takes the offset as an argument and leaves the descriptor's position alone. A failed
  // read gives an empty string and a short one is cut to what arrived, so either shows up as a
  // body mismatch.
  ssize_t n = ::pread(r.file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(PreviewKey, FnvAndForm) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  auto key = preview_project_key("/home/ana/site");
  // One letter 'p' plus the 16 hex digits of a 64-bit hash. The digit search below starts at index
  // 1 because 'p' itself is not a hex digit.
  ASSERT_EQ(key.size(), 17u);
  EXPECT_EQ(key[0], 'p');
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_EQ(key, "p" + hex16(fnv1a64("/home/ana/site")));
}

// Different spellings of one folder, including a symlink to it, must give one key; otherwise the
// same project could be registered under several.
TEST_F(Site, RegistrationUsesTheCanonicalFolder) {
  EXPECT_EQ(*register_preview_root(roots, root.string() + "/."), key);
  EXPECT_EQ(*register_preview_root(roots, root.string() + "//docs/.."), key);
  fs::create_symlink(root, base / "alias");
  EXPECT_EQ(*register_preview_root(roots, (base / "alias").string()), key);
  const std::string not_found = app::tr("native.error.projectFolderNotFound");
  // A relative name, a regular file and a path that does not exist are refused with the same
  // translated text.
  for (std::string bad : {std::string("site"), (root / "index.html").string(), (base / "missing").string()}) {
    auto r = register_preview_root(roots, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(std::get<std::string>(r.error()), not_found);
  }
}

TEST_F(Site, Responses) {
  // The key is the first path segment in the http form and the host in the preview form.
  const std::string form2 = "http://preview.localhost/" + key;
  const std::string form1 = "preview://" + key;
  // Escapes are decoded before the file lookup: "a%2Fb.html" finds "a/b.html", and "%2e%2e" climbs
  // like "..". Climbing to an existing file outside gives 403, but "/../missing.html" gives 404
  // because nothing is there to resolve. A folder answers with its index.html or, lacking one,
  // 404. Keys are case-sensitive, so "P..." names no project.
  struct Case {
    std::string uri;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {form1, 200, "index.html", "text/html; charset=utf-8"},
      {form1 + "/", 200, "index.html", "text/html; charset=utf-8"},
      {form2, 200, "index.html", "text/html; charset=utf-8"},
      {"http://preview.localhost:1430/" + key + "/style.css", 200, "style.css", "text/css; charset=utf-8"},
      {form1 + "/docs", 200, "docs/index.html", "text/html; charset=utf-8"},
      {form1 + "/docs/", 200, "docs/index.html", "text/html; charset=utf-8"},
      {form1 + "/nodocs", 404, "nao encontrado", "text/plain; charset=utf-8"},
      {form1 + "/a%20b.html?x=1#top", 200, "a b.html", "text/html; charset=utf-8"},
      {form1 + "/a%2Fb.html", 200, "a/b.html", "text/html; charset=utf-8"},
      {form1 + "/100%.html", 200, "100%.html", "text/html; charset=utf-8"},
      {form1 + "/%zz.html", 200, "%zz.html", "text/html; charset=utf-8"},
      {form1 + "/Photo.PNG", 200, "Photo.PNG", "image/png"},
      {form1 + "/archive.tar.gz", 200, "archive.tar.gz", "application/octet-stream"},
      {form1 + "/Makefile", 200, "Makefile", "application/octet-stream"},
      {form1 + "/../outside.html", 403, "fora do projeto", "text/plain; charset=utf-8"},
      {form1 + "/%2e%2e/siteX/secret.html", 403, "fora do projeto", "text/plain; charset=utf-8"},
      {form1 + "/../missing.html", 404, "nao encontrado", "text/plain; charset=utf-8"},
      {form1 + "/leak.html", 403, "fora do projeto", "text/plain; charset=utf-8"},
      // A decoded byte that is not UTF-8 stands for U+FFFD.
      {form1 + "/%FF.html", 200, "\xEF\xBF\xBD.html", "text/html; charset=utf-8"},
      {form1 + "/index.html%00.png", 404, "nao encontrado", "text/plain; charset=utf-8"},
      {"preview://p0000000000000000/index.html", 404, "projeto nao registrado", "text/plain; charset=utf-8"},
      {"preview://P" + key.substr(1) + "/index.html", 404, "projeto nao registrado", "text/plain; charset=utf-8"},
      {"http://preview.localhost/", 400, "origem invalida", "text/plain; charset=utf-8"},
      {"http://preview.localhost", 400, "origem invalida", "text/plain; charset=utf-8"},
      {"https://preview.localhost/" + key + "/index.html", 400, "origem invalida", "text/plain; charset=utf-8"},
      {"http://localhost/" + key + "/index.html", 400, "origem invalida", "text/plain; charset=utf-8"},
      {"preview:" + key, 400, "origem invalida", "text/plain; charset=utf-8"},
  };
  for (auto& c : cases) {
    auto r = get(c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(body_of(r), c.body) << c.uri;
    // Stops the test before the two indexed reads below, which also pin the order: Content-Type
    // first, Cache-Control second.
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type})) << c.uri;
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
    // No origin asked: nothing allows reads across origins.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << c.uri;
  }
}

// Only the program's page and the project's own origin may read across origins.
TEST_F(Site, CrossOriginReadsOnlyForThePageAndTheSameProject) {
  // The second project is the parent folder of the first. Its key is valid and registered, yet
  // that gives its origin no right to read the first project's answers.
  auto other = register_preview_root(roots, base.string());
  ASSERT_TRUE(other.ok());
  struct Case {
    std::string uri, origin, allowed;
  } cases[] = {
      {"preview://" + key + "/index.html", "velmor://localhost", "velmor://localhost"},
      {"preview://" + key + "/index.html", "preview://" + key, "preview://" + key},
      {"preview://" + key + "/index.html", "preview://" + *other, ""},  // another project
      {"preview://" + key + "/index.html", "null", ""},
      {"preview://" + key + "/index.html", "https://example.com", ""},
      {"preview://" + key + "/index.html", "velmor://localhost.evil", ""},
      {"preview://" + key + "/missing.html", "preview://" + *other, ""},
      {"http://preview.localhost/" + key + "/index.html", "http://preview.localhost", ""},
  };
  for (auto& c : cases) {
    auto r = serve_preview_request(roots, PreviewRequest{c.uri, c.origin, ""});
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowed) << c.uri << " from " << c.origin;
    EXPECT_NE(r.header("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(Site, RangeRequestsAnswerTheirPart) {
  std::string data;
  // The repeating alphabet makes a shifted slice visible: the last five bytes start at 995, and
  // 995 % 26 is 7, so they read "hijkl".
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  file(root / "clip.mp4", data);
  file(root / "empty.mp4", "");
  const std::string clip = "preview://" + key + "/clip.mp4";
  struct Case {
    std::string uri, range;
    int status;
    std::string content_range, body;
  } cases[] = {
      {clip, "", 200, "", data},
      {clip, "bytes=0-9", 206, "bytes 0-9/1000", data.substr(0, 10)},
      {clip, "bytes=990-", 206, "bytes 990-999/1000", data.substr(990)},
      {clip, "bytes=-5", 206, "bytes 995-999/1000", data.substr(995)},
      {clip, "bytes=-5000", 206, "bytes 0-999/1000", data},
      {clip, "bytes=500-99999", 206, "bytes 500-999/1000", data.substr(500)},
      {clip, "bytes=1000-", 416, "bytes */1000", ""},
      {clip, "bytes=-0", 416, "bytes */1000", ""},
      {"preview://" + key + "/empty.mp4", "bytes=0-", 416, "bytes */0", ""},
      // Malformed, reversed or several ranges: the whole file.
      {clip, "bytes=9-1", 200, "", data},
      {clip, "bytes=0-1,5-6", 200, "", data},
      {clip, "items=0-1", 200, "", data},
      {clip, "bytes=x-1", 200, "", data},
  };
  for (auto& c : cases) {
    auto r = serve_preview_request(roots, PreviewRequest{c.uri, "", c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
    // Expected on the 416 and whole-file answers too, not just on partial ones.
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(body_of(r), c.body) << c.range;
    EXPECT_EQ(r.content_type(), "video/mp4");
  }
}

// A FIFO inside the project is refused at once, never waited on.
TEST_F(Site, OnlyRegularFilesAreServed) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // .html name leaves the file type as the reason for the 404.
  ASSERT_EQ(::mkfifo((root / "pipe.html").c_str(), 0600), 0);
  auto r = get("preview://" + key + "/pipe.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r), "nao encontrado");
}

TEST_F(Site, ResponseThatCannotBeBuiltIsA500) {
  // The callable passed last throws, and the exception must come back as an ordinary 500 answer
  // instead of leaving serve_preview_request.
  auto r = serve_preview_request(roots, PreviewRequest{"preview://" + key + "/index.html", "", ""},
                                 [](const std::string&) -> int { throw std::bad_alloc(); });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "erro interno");
  EXPECT_EQ(r.content_type(), "text/plain; charset=utf-8");
}

TEST(PreviewContentType, Table) {
  // The type follows from the path's text alone, so these files need not exist. Case is ignored
  // (".HTM"), a dot in a folder name is no extension ("/a.d/noext"), and a trailing dot leaves an
  // empty one; both of those fall back to octet-stream.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a/x.HTM", "text/html; charset=utf-8"},
      {"/a/x.mjs", "text/javascript; charset=utf-8"},
      {"/a/x.map", "application/json; charset=utf-8"},
      {"/a/x.md", "text/plain; charset=utf-8"},
      {"/a/x.svg", "image/svg+xml"},
      {"/a/x.jpeg", "image/jpeg"},
      {"/a/x.woff2", "font/woff2"},
      {"/a/x.wasm", "application/wasm"},
      {"/a/x.mp3", "audio/mpeg"},
      {"/a/x.pdf", "application/pdf"},
      {"/a.d/noext", "application/octet-stream"},
      {"/a/x.", "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(preview_content_type(c.path), c.type) << c.path;
}
