// The real page opens the window: it reports the splash and asks for the
// working size; closing with a terminal open asks first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/i18n.h"
#include "app/main_window.h"
#include "common/folders.h"
#include "e2e/harness.h"
#include "workspace/terminal/terminal_manager.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {

json window_state() {
  return e2e::on_main([] {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(g_host->window(), &w, &h);
    gtk_window_get_position(g_host->window(), &x, &y);
    return json{
        {"w", w}, {"h", h}, {"x", x}, {"y", y}, {"resizable", (bool)gtk_window_get_resizable(g_host->window())}};
  });
}

std::string app_log() {
  auto dir = app_log_folder();
  std::ifstream in(*dir / "app.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<GtkWidget*> quit_dialogs() {
  return e2e::on_main([] {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        out.push_back(GTK_WIDGET(l->data));
    g_list_free(all);
    return out;
  });
}

// Waits (up to 5 s, the machine may be busy) until `count` quit dialogs show.
std::vector<GtkWidget*> wait_quit_dialogs(size_t count) {
  auto dialogs = quit_dialogs();
  for (int i = 0; i < 100 && dialogs.size() != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dialogs = quit_dialogs();
  }
  return dialogs;
}

TEST(WindowOpening, PageGrowsTheSplashToTheWorkingSize) {
  json s;
  for (int i = 0; i < 300; ++i) {
    s = window_state();
    if (s["w"] == 1380 && s["h"] == 880 && s["resizable"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Xvfb's 1920x1080 screen without panels: the largest size on the splash's centre.
  EXPECT_EQ(s, (json{{"w", 1380}, {"h", 880}, {"x", 270}, {"y", 100}, {"resizable", true}}));
  auto main = g_host->states()->get<app::MainWindow>();
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->frontend_opened.load());
  std::string log = app_log();
  if (!log.empty()) {
    EXPECT_NE(log.find("[window] tamanho de trabalho Some(Rect { x: 270.0, y: 100.0, width: 1380.0, height: 880.0 })"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("resgatando"), std::string::npos);
  }
  // A second request finds the window past its opening size.
  auto r = host::call_js(*g_host, R"(return await window.__VELMOR__.invoke("window_grow");)");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, false);
}

TEST(QuitQuestion, CloseWithATerminalOpenAsksOnceAndCancelKeepsTheWindow) {
  auto terminals = g_host->states()->get<terminal::TerminalManager>();
  ASSERT_TRUE(terminals);
  // The shell the page opens at its first start ends first: the question
  // counts the one terminal below.
  auto first = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
      return cond();
    };
    await until(async () => (await V.invoke("pty_list")).length > 0, 15000);
    for (const t of await V.invoke("pty_list")) await V.invoke("pty_kill", {id: t.id});
    return await until(async () => (await V.invoke("pty_list")).length === 0, 15000);
  )",
                             40000);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.value, true);
  // A listed terminal whose output has already closed: it counts as open, and
  // the page's attach to it answers that the session ended.
  e2e::on_main([&] {
    terminal::TerminalEntry placeholder;
    placeholder.info.id = 9999;
    placeholder.output = std::make_shared<terminal::TerminalOutput>(terminal::SubscriberKey::local(), nullptr);
    placeholder.output->close();
    terminals->insert_terminal(std::move(placeholder));
  });
  // The title bar's close button and the page's own request.
  auto r = host::call_js(*g_host, R"(
    await window.__VELMOR__.invoke("plugin:window|close", {label: "main"});
    return await window.__VELMOR__.invoke("app_request_quit");
  )");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  auto dialogs = wait_quit_dialogs(1);
  ASSERT_EQ(dialogs.size(), 1u);
  auto texts = e2e::on_main([&] {
    std::string title = gtk_window_get_title(GTK_WINDOW(dialogs[0]));
    gchar* text = nullptr;
    g_object_get(dialogs[0], "text", &text, nullptr);
    std::string message = text ? text : "";
    g_free(text);
    return std::make_pair(title, message);
  });
  EXPECT_EQ(texts.first, app::tr("native.quit.title"));
  EXPECT_EQ(texts.second, app::tr("native.quit.openOne") + " " + app::tr("native.quit.detail"));

  e2e::on_main([&] { gtk_dialog_response(GTK_DIALOG(dialogs[0]), GTK_RESPONSE_CANCEL); });
  EXPECT_TRUE(wait_quit_dialogs(0).empty());
  EXPECT_TRUE(e2e::on_main([] { return (bool)gtk_widget_get_visible(GTK_WIDGET(g_host->window())); }));

  // The next close asks again.
  e2e::on_main([] { g_host->on_close_requested(); });
  dialogs = wait_quit_dialogs(1);
  ASSERT_EQ(dialogs.size(), 1u);
  e2e::on_main([&] { gtk_dialog_response(GTK_DIALOG(dialogs[0]), GTK_RESPONSE_DELETE_EVENT); });
  EXPECT_TRUE(wait_quit_dialogs(0).empty());

  e2e::on_main([&] { (void)terminals->remove_terminal_entry(9999); });
}

}  // namespace
