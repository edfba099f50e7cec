// Project files reach the page through the preview scheme streamed from disk,
// with byte ranges (what a video or audio element asks for when it seeks).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {

TEST(PreviewStream, PageReadsWholeFilesAndRanges) {
  char tmpl[] = "/tmp/velmor-stream-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Larger than one read of the stream, so it takes many.
  const size_t size = 3 * 1024 * 1024 + 17;
  {
    std::ofstream out(dir + "/clip.mp4", std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7) % 251));
  }
  // The project's own page reads its files (the program's page may only frame them).
  std::ofstream(dir + "/reader.html") << R"(<html><body><script>
    (async () => {
      const url = "clip.mp4";
      const sum = (buf) => { const a = new Uint8Array(buf); let s = 0; for (let i = 0; i < a.length; i++) s = (s * 31 + a[i]) >>> 0; return {n: a.length, s}; };
      const whole = await fetch(url);
      const out = {whole: {status: whole.status, ...sum(await whole.arrayBuffer())}};
      const part = await fetch(url, {headers: {Range: "bytes=1000-1009"}});
      out.part = {status: part.status, range: part.headers.get("Content-Range"),
                  bytes: Array.from(new Uint8Array(await part.arrayBuffer()))};
      const past = await fetch(url, {headers: {Range: "bytes=99999999-"}});
      out.past = past.status;
      parent.postMessage(out, "*");
    })().catch(e => parent.postMessage({error: String(e)}, "*"));
  </script></body></html>)";
  auto r = host::call_js(
      *g_host, "const key = await window.__VELMOR__.invoke('preview_register', {root: " + json(dir).dump() + R"(});
    const result = new Promise(resolve => window.addEventListener("message", e => resolve(e.data), {once: true}));
    const f = document.createElement("iframe");
    f.src = "preview://" + key + "/reader.html";
    document.body.appendChild(f);
    const v = await Promise.race([result, new Promise(r => setTimeout(() => r({timeout: true}), 20000))]);
    f.remove();
    return v;
  )",
      30000);
  ASSERT_TRUE(r.ok) << r.error;
  uint32_t s = 0;
  for (size_t i = 0; i < size; ++i) s = s * 31 + static_cast<uint32_t>((i * 7) % 251);
  EXPECT_EQ(r.value["whole"], (json{{"status", 200}, {"n", size}, {"s", s}}));
  json expected = json::array();
  for (size_t i = 1000; i < 1010; ++i) expected.push_back((i * 7) % 251);
  EXPECT_EQ(r.value["part"],
            (json{{"status", 206}, {"range", "bytes 1000-1009/" + std::to_string(size)}, {"bytes", expected}}));
  EXPECT_EQ(r.value["past"], 416);
  std::filesystem::remove_all(dir);
}

}  // namespace
