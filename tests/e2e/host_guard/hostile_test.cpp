// Hostile requests from the page through the real host and dispatcher: each gets
// a clear error at once and the window keeps answering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/dispatcher.h"
#include "e2e/harness.h"
#include "host/image_ops.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {

// Builds fixture files in a fresh temporary folder, then has the page send one bad request after
// another and compares both the status and the whole error text of each answer. The page's own
// fetch carries the requests, so they take the same path as the program's calls. A last load of a
// 3x2 picture checks that the refusals left the image commands working.
struct Hostile {
  std::string name;
  std::string request;  // JS that sends it and yields the raw answer {status, body}
  int status;
  std::string error;  // the answer's error text
};

TEST(HostileInputs, EachGetsAClearErrorWithoutStallingTheWindow) {
  char tmpl[] = "/tmp/velmor-hostile-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string fifo = dir + "/picture.png";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // answer has to come from the file's type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir + "/huge.png";
  {
    // Small on disk, 5000 x 5000 once decoded.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 5000, 5000);
    // One colour throughout compresses well, which keeps the file far below the byte cap: the
    // refusal has to come from 5000 x 5000 = 25000000 pixels against 16777216.
    gdk_pixbuf_fill(pb, 0);
    ASSERT_TRUE(gdk_pixbuf_save(pb, huge.c_str(), "png", nullptr, nullptr));
    g_object_unref(pb);
  }
  const std::string big = dir + "/big.png";
  {
    std::ofstream out(big, std::ios::binary);
    // Writing one byte at the offset of the cap makes the file exactly one byte too long,
    // 33554433, without writing the rest.
    out.seekp(static_cast<std::streamoff>(host::kMaxImageFileBytes));
    out.put('\0');
  }
  // Both arguments are JavaScript expressions pasted into the script, so literal text must bring
  // its own quotes.
  auto post = [](const std::string& path, const std::string& body_js) {
    return "const r = await fetch('ipc://localhost/' + " + path + ", {method: 'POST', body: " + body_js +
           ", headers: {'Content-Type': 'application/json'}}); return {status: r.status, body: await r.json()};";
  };
  // Command names such as plugin:image|from_path hold characters that need escaping to stay one
  // part of the URL.
  auto invoke = [&](const std::string& name, const std::string& args_js) {
    return post("encodeURIComponent(" + json(name).dump() + ")", "JSON.stringify(" + args_js + ")");
  };
  const std::string fifo_js = json(fifo).dump();
  // The first body is the cap plus 11 bytes of JSON around the x's. JSON.stringify writes the lone
  // surrogate as an escape, so it gets as far as the JSON parser. 4294967297 is 2^32 + 1, which
  // would pass for channel 1 if cut to 32 bits.
  const std::vector<Hostile> cases = {
      {"body past the cap",
       post("'fs_stat'", "'{\"path\":\"' + 'x'.repeat(" + std::to_string(app::kMaxInvokeBody) + ") + '\"}'"), 400,
       "the request body is larger than 84934656 bytes"},
      {"nesting past the limit", post("'fs_stat'", "'['.repeat(100000) + ']'.repeat(100000)"), 400,
       "invalid arguments: the JSON is nested deeper than 513 levels"},
      {"lone surrogate", invoke("fs_stat", "{path: '/tmp/\\ud800'}"), 400,
       "invalid arguments: a text holds a lone UTF-16 surrogate, which is not valid Unicode"},
      {"body that is not JSON", post("'fs_stat'", "'{\"path\": '"), 400,
       "invalid arguments: the request body is not valid JSON (at byte 10)"},
      {"channel id past 32 bits", post("'__channel__/4294967297'", "''"), 400,
       "invalid channel id `4294967297`: expected a number from 0 to 4294967295"},
      {"channel id that is not a number", post("'__channel__/1e3'", "''"), 400,
       "invalid channel id `1e3`: expected a number from 0 to 4294967295"},
      {"image from a FIFO", invoke("plugin:image|from_path", "{path: " + fifo_js + "}"), 400,
       "image path is not a regular file: " + fifo},
      {"image from a folder", invoke("plugin:image|from_path", "{path: " + json(dir).dump() + "}"), 400,
       "image path is not a regular file: " + dir},
      {"image file past the cap", invoke("plugin:image|from_path", "{path: " + json(big).dump() + "}"), 400,
       "image file is larger than 33554432 bytes: " + big},
      {"image past the pixel limit", invoke("plugin:image|from_path", "{path: " + json(huge).dump() + "}"), 400,
       "image of 5000x5000 pixels is larger than the limit of 16777216 pixels"},
      {"image bytes past the pixel limit", invoke("plugin:image|new", "{rgba: [], width: 5000, height: 5000}"), 400,
       "image of 5000x5000 pixels is larger than the limit of 16777216 pixels"},
  };
  for (const auto& c : cases) {
    auto r = host::call_js(*g_host, c.request, 30000);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(r.value, (json{{"status", c.status}, {"body", c.error}})) << c.name;
  }
  // The window still answers, and a real image still loads.
  const std::string ok_png = dir + "/ok.png";
  {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
    // The fill value is read as RGBA, but this picture has no alpha channel, so its last byte is
    // ignored and the pixels read back as opaque.
    gdk_pixbuf_fill(pb, 0x10203000);
    ASSERT_TRUE(gdk_pixbuf_save(pb, ok_png.c_str(), "png", nullptr, nullptr));
    g_object_unref(pb);
  }
  auto loaded = host::call_js(*g_host,
                              "const V = window.__VELMOR__; const rid = await V.invoke('plugin:image|from_path', "
                              "{path: " +
                                  json(ok_png).dump() + R"(});
    const out = {size: await V.invoke('plugin:image|size', {rid}), rgba: await V.invoke('plugin:image|rgba', {rid})};
    await V.invoke('plugin:resources|close', {rid});
    return out;)");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.value["size"], (json{{"height", 2}, {"width", 3}}));
  json pixels = json::array();
  // Six pixels of four values each, 24 numbers with no padding between rows.
  for (int i = 0; i < 6; ++i) pixels.insert(pixels.end(), {0x10, 0x20, 0x30, 255});
  EXPECT_EQ(loaded.value["rgba"], pixels);
  std::filesystem::remove_all(dir);
}

}  // namespace
