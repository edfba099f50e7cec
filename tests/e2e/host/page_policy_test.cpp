/*
 * Checks the page's content security policy from inside the page. One script tries a series of
 * scripts, styles, connections and frames and records the violation events that each raises. The
 * native side then checks that the refused ones name the right directive and that the admitted
 * ones raised nothing.
 */
#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace velmor;
using nlohmann::json;

namespace {

// The page runs under the production policy as the web view enforces it: what the
// policy refuses raises a violation, what it admits does not.
TEST(PagePolicy, WebViewEnforcesTheProductionPolicy) {
  // Violation events arrive after the action that caused them, so each probe waits 300 ms before
  // it reads the list. The list is emptied and reused between probes, which is why slice stores a
  // copy.
  auto r = host::call_js(*e2e::g_host, R"(
    const seen = [];
    const onViolation = e => seen.push(e.effectiveDirective + " " + e.blockedURI);
    document.addEventListener("securitypolicyviolation", onViolation);
    const settle = () => new Promise(r => setTimeout(r, 300));
    const out = {};
    const probe = async (name, act) => {
      seen.length = 0;
      try { await act(); } catch (e) {}
      await settle();
      out[name] = seen.slice();
    };
    await probe("inlineScript", () => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.body.appendChild(s);
    });
    out.inlineRan = window.__inlineRan === true;
    await probe("foreignScript", () => {
      const s = document.createElement("script");
      s.src = "https://example.invalid/x.js";
      document.body.appendChild(s);
    });
    await probe("inlineStyle", () => { document.body.style.outline = "0px solid red"; });
    await probe("loopbackFetch", () => fetch("http://127.0.0.1:9/"));
    await probe("loopbackSocket", () => { new WebSocket("ws://127.0.0.1:9/"); });
    await probe("remoteFetch", () => fetch("http://example.invalid/"));
    await probe("remoteFrame", () => {
      const f = document.createElement("iframe");
      f.src = "https://example.invalid/";
      document.body.appendChild(f);
      setTimeout(() => f.remove(), 200);
    });
    await probe("previewFrame", () => {
      const f = document.createElement("iframe");
      f.src = "preview://nokey/x.html";
      document.body.appendChild(f);
      setTimeout(() => f.remove(), 200);
    });
    document.removeEventListener("securitypolicyviolation", onViolation);
    return out;
  )",
                         20000);
  ASSERT_TRUE(r.ok) << r.error;
  const json& v = r.value;
  // The rfind at position 0 tests for a prefix, so "script-src-elem inline" satisfies
  // "script-src". The assertion leaves only this lambda, so the other probes are still checked.
  auto refused = [&](const char* name, const char* directive) {
    ASSERT_TRUE(v[name].is_array() && !v[name].empty()) << name << ": " << v[name];
    EXPECT_EQ(v[name][0].get<std::string>().rfind(directive, 0), 0u) << name << ": " << v[name];
  };
  refused("inlineScript", "script-src");
  // Checked apart from the event, because a policy that only reports also raises violations while
  // letting the script run.
  EXPECT_FALSE(v["inlineRan"].get<bool>());
  refused("foreignScript", "script-src");
  refused("remoteFetch", "connect-src");
  refused("remoteFrame", "frame-src");
  // Only violations count here. The loopback connections may well fail for want of a listener, and
  // the probe swallows that error.
  for (const char* admitted : {"inlineStyle", "loopbackFetch", "loopbackSocket", "previewFrame"})
    EXPECT_EQ(v[admitted], json::array()) << admitted;
}

}  // namespace
