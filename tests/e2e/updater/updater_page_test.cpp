// The updater through the page of the real program: check, download with
// progress events, install into a temporary install folder.
#include <gtest/gtest.h>

#include <memory>

#include "../../unit/updater/update_support.h"
#include "e2e/harness.h"
#include "host/updater_ops.h"
#include "updater/install.h"
#include "platform/process/run_child.h"

using namespace velmor;
using namespace velmor::updater::testing;
using e2e::g_host;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// State shared by all the tests here, which build on each other in the order they are written: the
// install folder goes from 0.2.5 to 0.3.0, 0.4.0 and 0.5.0. dir must stay declared before folder
// and appimage, whose initializers read its path.
struct World {
  HttpServer server;
  TempDir dir;
  SigningKey key = SigningKey::make();
  fs::path folder = dir.path() / "install";
  fs::path appimage = dir.path() / "Velmor.AppImage";

  // A release whose "velmor" prints its version.
  std::string package(const std::string& version) const {
    return TarWriter()
        .add("velmor", "#!/bin/sh\necho velmor " + version + "\n", '0', 0755)
        .add("velmor-tunnel", "tunnel " + version, '0', 0755)
        .tar_zst();
  }
  // The signature is passed apart from the bytes, so a test can publish a package with a wrong
  // one. The manifest goes up after the package it points to, and its path is the same for every
  // version, so the latest call decides which release is offered.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature) {
    const std::string path = "/velmor-" + version + ".tar.zst";
    server.set(path, {200, bytes});
    json manifest = {{"version", version},
                     {"notes", "Release " + version},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", server.url(path)}, {"signature", signature}}}}}};
    server.set("/latest.json", {200, manifest.dump()});
  }
  // A failure to start comes back as text, so the comparison in the test prints the reason.
  std::string run_installed() const {
    process::RunRequest req;
    req.program = (folder / "velmor").string();
    auto out = process::run_child(req);
    return out ? out->out : "not run: " + error_text(out.error());
  }
};

// Set by configure, which has to run before any test or helper uses it.
World* world = nullptr;

// Runs body as the rest of one script, so it can use V, until and fail. fail turns a rejected call
// into an object with an error field, which lets the script go on and return the error as a value.
// until gives up silently at its deadline; the caller's checks must notice that.
json page(const std::string& body) {
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
    };
    const fail = e => ({error: typeof e === "string" ? e : String(e)});
  )" + body,
                         60000);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns json.
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

// Maps each file name to its content, so comparing two snapshots shows added, missing and changed
// files alike. The folder with the replaced version is left out.
std::map<std::string, std::string> installed() {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(world->folder))
    if (e.path().filename() != velmor::updater::kPreviousFolder) out[e.path().filename().string()] = read_all(e.path());
  return out;
}

// The program started as an AppImage whose last update left the previous one beside it.
TEST(UpdaterPage, TheStartedProgramLetsThePreviousVersionGo) {
  // configure wrote both files before the start, so the missing one was removed while the program
  // started.
  EXPECT_TRUE(fs::exists(world->appimage));
  EXPECT_FALSE(fs::exists(velmor::updater::previous_appimage_path(world->appimage)));
}

TEST(UpdaterPage, ARefusedPackageChangesNothing) {
  const std::string bytes = world->package("0.3.0");
  world->publish("0.3.0", bytes, SigningKey::make().sign(bytes));  // signed by a stranger
  const auto before = installed();
  json r = page(R"(
    const update = await V.invoke("plugin:updater|check", {});
    const events = [];
    const error = await V.invoke("plugin:updater|download_and_install", {rid: update.rid, onEvent: new V.Channel(m => events.push(m))})
        .then(() => null, e => e);
    return {version: update.version, error};
  )");
  // The version is returned along with the error to show that the check itself offered the release
  // and the refusal came at the download and install step.
  EXPECT_EQ(r["version"], "0.3.0");
  EXPECT_NE(r["error"].get<std::string>().find("signed with another key"), std::string::npos) << r;
  EXPECT_EQ(installed(), before);
  EXPECT_EQ(world->run_installed(), "velmor 0.2.5\n");
}

TEST(UpdaterPage, CheckDownloadWithProgressAndInstall) {
  const std::string bytes = world->package("0.3.0");
  world->publish("0.3.0", bytes, world->key.sign(bytes));
  json r = page(R"(
    const update = await V.invoke("plugin:updater|check", {}).catch(fail);
    if (!update || update.error) return {update};
    const events = [];
    const downloaded = await V.invoke("plugin:updater|download", {rid: update.rid, onEvent: new V.Channel(m => events.push(m))})
        .catch(fail);
    // The channel delivers on its own; its last message is the end of the download.
    await until(() => events.some(e => e.event === "Finished"), 10000);
    const installed = await V.invoke("plugin:updater|install", {rid: update.rid}).catch(fail);
    const again = await V.invoke("plugin:updater|install", {rid: update.rid}).catch(fail);
    const unknown = await V.invoke("plugin:updater|install", {rid: 7}).catch(fail);
    return {update, downloaded, events, installed, again, unknown};
  )");
  const json& update = r["update"];
  // A failed check makes the script return early with the update field alone; stopping here prints
  // that error instead of failing on the fields below.
  ASSERT_TRUE(update.is_object()) << r;
  EXPECT_EQ(update["currentVersion"], "0.2.5");
  EXPECT_EQ(update["version"], "0.3.0");
  EXPECT_EQ(update["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(update["body"], "Release 0.3.0");
  EXPECT_EQ(update["rawJson"]["version"], "0.3.0");
  EXPECT_TRUE(update["rid"].is_number_unsigned());
  EXPECT_TRUE(r["downloaded"].is_null()) << r;

  const json& events = r["events"];
  // Started, at least one Progress and Finished.
  ASSERT_GE(events.size(), 3u) << events;
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", bytes.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  uint64_t sum = 0;
  // Skips the first and last events: with 5 events, i takes 1, 2 and 3. Writing i + 1 < size()
  // avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress") << events;
    sum += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, bytes.size());

  EXPECT_TRUE(r["installed"].is_null()) << r;
  // The two refusals differ: after an install the rid is still known but its download is used up,
  // while rid 7 is not known at all.
  EXPECT_EQ(r["again"]["error"], "this update has not been downloaded") << r;
  EXPECT_EQ(r["unknown"]["error"], "no update with rid 7") << r;
  // The new program is the file that runs next time.
  EXPECT_EQ(world->run_installed(), "velmor 0.3.0\n");
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"velmor", "#!/bin/sh\necho velmor 0.3.0\n"},
                                                             {"velmor-tunnel", "tunnel 0.3.0"}}));
  // The replaced program is kept until the new one starts.
  EXPECT_EQ(read_all(world->folder / velmor::updater::kPreviousFolder / "velmor"), "#!/bin/sh\necho velmor 0.2.5\n");
  // The downloaded package does not stay behind in the data folder.
  auto updates = fs::path(std::getenv("XDG_DATA_HOME")) / "com.halventlab.velmor" / "updates";
  // is_empty throws when the path does not exist, so the folder itself must still be there.
  EXPECT_TRUE(fs::is_empty(updates));
}

// The running program still reports 0.2.5 although the folder already holds 0.3.0, so a release
// numbered 0.2.5 is no update. A failed check would give an error object through fail, so null
// really means that nothing was offered.
TEST(UpdaterPage, NoUpdateForTheSameVersionAndOneStepForDownloadAndInstall) {
  const std::string same = world->package("0.2.5");
  world->publish("0.2.5", same, world->key.sign(same));
  EXPECT_TRUE(page(R"(return await V.invoke("plugin:updater|check", {}).catch(fail);)").is_null());

  const std::string bytes = world->package("0.4.0");
  world->publish("0.4.0", bytes, world->key.sign(bytes));
  json r = page(R"(
    const update = await V.invoke("plugin:updater|check", {});
    const events = [];
    const done = await V.invoke("plugin:updater|download_and_install", {rid: update.rid, onEvent: new V.Channel(m => events.push(m))})
        .catch(fail);
    await until(() => events.some(e => e.event === "Finished"), 10000);
    return {done, first: events[0].event, last: events[events.length - 1].event};
  )");
  EXPECT_EQ(r, (json{{"done", nullptr}, {"first", "Started"}, {"last", "Finished"}}));
  EXPECT_EQ(world->run_installed(), "velmor 0.4.0\n");
}

TEST(UpdaterPage, TheToolbarButtonFindsInstallsAndRefuses) {
  // The user's path: the button finds a release, installs it with its progress
  // shown, and reports a refused package.
  const std::string bytes = world->package("0.5.0");
  world->publish("0.5.0", bytes, SigningKey::make().sign(bytes));
  // Used for both runs, since a refusal brings the button back to its search label. "Instalando"
  // does not start with "Instalar", so the first wait cannot mistake a running install for an
  // offer. The last wait tests its condition at once, so it relies on the click disabling or
  // relabelling the button before click() returns; otherwise the old offer would end it.
  const std::string click_through = R"(
    await until(() => !document.querySelector("#workspace").hidden, 15000);
    const button = document.querySelector("#update"), status = document.querySelector("#update-status");
    const seen = [];
    // Every text the status showed, also those replaced before the page painted.
    new MutationObserver(records => records.forEach(r => r.addedNodes.forEach(n => seen.push(n.textContent))))
        .observe(status, {childList: true});
    button.click();
    await until(() => button.textContent.startsWith("Instalar") && !button.disabled, 15000);
    const offered = button.textContent;
    button.click();
    await until(() => !button.disabled && !button.textContent.startsWith("Instalando"), 30000);
    return {offered, label: button.textContent, status: status.textContent, seen};
  )";
  json refused = page(click_through);
  EXPECT_EQ(refused["offered"], "Instalar 0.5.0") << refused;
  EXPECT_EQ(refused["label"], "Procurar atualizações") << refused;
  EXPECT_NE(refused["status"].get<std::string>().find("Falha na atualização: the package was signed with another key"),
            std::string::npos)
      << refused;
  // The refused package leaves the version installed by the previous test.
  EXPECT_EQ(world->run_installed(), "velmor 0.4.0\n");

  // Same version and bytes, now with the right key, so the signature is the one thing that differs
  // between the two runs.
  world->publish("0.5.0", bytes, world->key.sign(bytes));
  json done = page(click_through);
  EXPECT_EQ(done["offered"], "Instalar 0.5.0") << done;
  EXPECT_EQ(done["label"], "Reiniciar agora") << done;
  EXPECT_EQ(done["status"], "Atualização instalada.") << done;
  bool showed_progress = false;
  // rfind with position 0 is a prefix test; one matching text among all those recorded is enough.
  for (const auto& text : done["seen"]) showed_progress |= text.get<std::string>().rfind("Baixando… ", 0) == 0;
  EXPECT_TRUE(showed_progress) << done;
  EXPECT_EQ(world->run_installed(), "velmor 0.5.0\n");
}

// The harness ends the program without running destructors: the test's folder
// goes when the tests are done.
struct CleanUp : ::testing::Environment {
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(world->dir.path(), ec);
  }
};

}  // namespace

namespace velmor::e2e {
void configure(host::RunOptions&) {
  // Static, so that the server, the key and the folder outlive this call; the tests reach them
  // through world.
  static World w;
  world = &w;
  ::testing::AddGlobalTestEnvironment(std::make_unique<CleanUp>().release());  // gtest owns it
  fs::create_directories(w.folder);
  write_all(w.folder / "velmor", "#!/bin/sh\necho velmor 0.2.5\n");
  fs::permissions(w.folder / "velmor", fs::perms(0755));
  write_all(w.folder / "velmor-tunnel", "tunnel 0.2.5");
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // take it in and no longer mean the single byte 0x7f.
  write_all(w.appimage,
            "\x7f"
            "ELF this program");
  write_all(velmor::updater::previous_appimage_path(w.appimage),
            "\x7f"
            "ELF the one before");
  ::setenv("APPIMAGE", w.appimage.c_str(), 1);
  // The first endpoint is down: the second one answers.
  w.server.set("/down.json", {503, "unavailable"});
  // The key given here is the one world->key signs with, so a package signed by a freshly made key
  // is refused.
  host::set_updater_test_settings(
      {{w.server.url("/down.json"), w.server.url("/latest.json")}, w.key.setting(), w.folder});
}
}  // namespace velmor::e2e
