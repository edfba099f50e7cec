// Running a script in the program's page, and waiting for a condition, for
// the framework operation tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace velmor::e2e {

// Runs `body` as an async function in the page, with V (the page's bridge),
// until(cond, ms) and fail(e) (a rejection as {error}) in scope; its result.
inline nlohmann::json page(const std::string& body) {
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
    };
    const fail = e => ({error: typeof e === "string" ? e : String(e)});
  )" + body,
                         30000);
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

template <class F>
bool eventually(F&& cond, int ms = 10000) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (cond()) return true;
  return cond();
}

}  // namespace velmor::e2e
