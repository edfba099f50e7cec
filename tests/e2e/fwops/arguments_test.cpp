// The framework operations' arguments through the page of the real program:
// every value of the wrong type or out of range is answered in the
// framework's words, message dialogs answer Enter with their affirmative
// button, and the known folders resolve as the desktop names them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "e2e/harness.h"
#include "page_call.h"

// Last: Xlib defines macros (Bool, None) that clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace velmor;
using e2e::eventually;
using e2e::g_host;
using e2e::on_main;
using e2e::page;
using nlohmann::json;

namespace {

// The message dialogs on screen.
int message_dialogs() {
  // GTK is used on the main thread, so the walk over the windows runs there while the calling test
  // waits for the number.
  return on_main([] {
    int n = 0;
    // GTK hands over the list itself but no references to the windows in it. The nodes are
    // therefore freed below and the windows are left alone.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      n += GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data));
    g_list_free(all);
    return n;
  });
}

// Calls each operation with its arguments; the answers, or {error}.
json call_each(const json& calls, const std::string& setup = "") {
  // The dumped JSON is spliced in as a JavaScript literal, after `setup`, which can declare names
  // for the same script. The calls run one after the other, and a rejected one is caught on its
  // own, so the later ones still run. For example {"monitor at a text": [op, {x: "a", y: 0}]}
  // comes back under the same key, as {error: "invalid args `x` ..."}.
  return page(setup + "\nconst calls = " + calls.dump() + R"(;
    const out = {};
    for (const [name, [op, args]] of Object.entries(calls)) out[name] = await V.invoke(op, args).catch(fail);
    return out;
  )");
}

// Sends one bad argument per case, all in a single script, and compares the full error text. The
// wording is part of what the page sees, so a change to it in the program has to be matched here.
TEST(FrameworkArguments, ValuesOfTheWrongTypeAreAnsweredInTheFrameworksWords) {
  // Case name, then the call as [operation, arguments], then the exact error. Some values sit just
  // past a limit: 300 does not fit a byte, and 4294967296 is 2^32, while an i32 ends at
  // 2147483647. The single custom label {"a"} gives "invalid length 1" because that variant takes
  // two. The last case has another form, without "for command", since a malformed channel string
  // is reported by itself.
  const std::map<std::string, std::pair<json, std::string>> cases = {
      {"message labels that are numbers",
       {json::array({"plugin:dialog|message", {{"message", "hi"}, {"buttons", {{"OkCancelCustom", {1, 2}}}}}}),
        "invalid args `buttons` for command `message`: invalid type: integer `1`, expected a string"}},
      {"message labels of the wrong count",
       {json::array({"plugin:dialog|message", {{"message", "hi"}, {"buttons", {{"OkCancelCustom", {"a"}}}}}}),
        "invalid args `buttons` for command `message`: invalid length 1, expected a tuple of size 2"}},
      {"message buttons by an unknown name",
       {json::array({"plugin:dialog|message", {{"message", "hi"}, {"buttons", "Maybe"}}}),
        "invalid args `buttons` for command `message`: unknown variant `Maybe`, expected one of `Ok`, `OkCancel`, "
        "`YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`"}},
      {"message text that is a number",
       {json::array({"plugin:dialog|message", {{"message", 5}}}),
        "invalid args `message` for command `message`: invalid type: integer `5`, expected a string"}},
      {"message of an unknown kind",
       {json::array({"plugin:dialog|message", {{"message", "hi"}, {"kind", "fatal"}}}),
        "invalid args `kind` for command `message`: unknown variant `fatal`, expected one of `info`, `warning`, "
        "`error`"}},
      {"open dialog with a text for a flag",
       {json::array({"plugin:dialog|open", {{"multiple", "yes"}}}),
        "invalid args `multiple` for command `open`: invalid type: string \"yes\", expected a boolean"}},
      {"monitor at a text",
       {json::array({"plugin:window|monitor_from_point", {{"x", "a"}, {"y", 0}}}),
        "invalid args `x` for command `monitor_from_point`: invalid type: string \"a\", expected f64"}},
      {"monitor without y",
       {json::array({"plugin:window|monitor_from_point", {{"x", 1}}}),
        "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"}},
      {"window label that is a number",
       {json::array({"plugin:window|title", {{"label", 1}}}),
        "invalid args `label` for command `title`: invalid type: integer `1`, expected a string"}},
      {"image byte above 255",
       {json::array({"plugin:image|new", {{"rgba", {1, 2, 3, 300}}, {"width", 1}, {"height", 1}}}),
        "invalid args `rgba` for command `new`: invalid value: integer `300`, expected u8"}},
      {"image of a negative width",
       {json::array({"plugin:image|new", {{"rgba", json::array()}, {"width", -1}, {"height", 1}}}),
        "invalid args `width` for command `new`: invalid value: integer `-1`, expected u32"}},
      {"image id that is a text",
       {json::array({"plugin:image|size", {{"rid", "x"}}}),
        "invalid args `rid` for command `size`: invalid type: string \"x\", expected u32"}},
      {"notification title that is a number",
       {json::array({"plugin:notification|notify", {{"options", {{"title", 5}}}}}),
        "invalid args `title` for command `notify`: invalid type: integer `5`, expected a string"}},
      {"notification silence that is a text",
       {json::array({"plugin:notification|notify", {{"options", {{"title", "x"}, {"silent", "yes"}}}}}),
        "invalid args `silent` for command `notify`: invalid type: string \"yes\", expected a boolean"}},
      {"cancel of an id past 32 bits",
       {json::array({"plugin:notification|cancel", {{"notifications", {4294967296}}}}),
        "invalid args `notifications` for command `cancel`: invalid value: integer `4294967296`, expected i32"}},
      {"event name that is a number",
       {json::array({"plugin:event|emit", {{"event", 3}}}),
        "invalid args `event` for command `emit`: invalid type: integer `3`, expected a string"}},
      {"path parts with a number",
       {json::array({"plugin:path|join", {{"paths", {"a", 1}}}}),
        "invalid args `paths` for command `join`: invalid type: integer `1`, expected a string"}},
      {"menu item text that is a number",
       {json::array({"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", 1}}}}}),
        "invalid args `text` for command `new`: invalid type: integer `1`, expected a string"}},
      {"menu of an unknown kind",
       {json::array({"plugin:menu|new", {{"kind", "Slider"}}}),
        "invalid args `kind` for command `new`: unknown variant `Slider`, expected one of `Menu`, `MenuItem`, "
        "`Predefined`, `Submenu`, `Check`, `Icon`"}},
      {"url that is a number",
       {json::array({"plugin:opener|open_url", {{"url", 1}}}),
        "invalid args `url` for command `open_url`: invalid type: integer `1`, expected a string"}},
      {"tray id that is a number",
       {json::array({"plugin:tray|get_by_id", {{"id", 7}}}),
        "invalid args `id` for command `get_by_id`: invalid type: integer `7`, expected a string"}},
      {"handler that is no channel",
       {json::array({"plugin:notification|register_listener", {{"event", "actionPerformed"}, {"handler", "x"}}}),
        "invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format"}},
  };
  // The case names become the keys of the object sent to the page and of the one that comes back,
  // which is how an answer finds its expectation.
  json calls = json::object();
  for (auto& [name, c] : cases) calls[name] = c.first;
  // One trip to the page serves the whole table.
  json r = call_each(calls);
  // Looking up a name the page did not answer gives null here, so a lost answer fails the
  // comparison under its own name.
  for (auto& [name, c] : cases) {
    // The object is compared as a whole: a call that succeeds, or an error with other fields
    // beside it, fails as well.
    EXPECT_EQ(r[name], json({{"error", c.second}})) << name;
    // Exceptions of the JSON library carry "json.exception" in their text. Finding it would mean
    // that the library's message reached the page in place of the framework's.
    EXPECT_EQ(r[name].dump().find("json.exception"), std::string::npos) << name;
  }
  // Five of the cases ask for a message dialog, and they have to be refused before a window is
  // shown. A leftover would also upset the dialog test below, which waits for a count of exactly
  // one.
  EXPECT_EQ(message_dialogs(), 0) << "a refused message left its dialog behind";
}

// Covers values that have the right type but cannot be used: unknown names, closed or unknown
// resource ids, other windows, and positions past the end. It is one script because later calls
// need the menu and the icon item made at its start.
TEST(FrameworkArguments, BadValuesAndUnknownResourcesAreRefused) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/velmor-fwops-fifo-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(tmpl);
  const std::string fifo = (folder / "icon.png").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. A
  // program that opened the path without looking at the file type would hang. The name ends in
  // .png, so the ending gives no ground for refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Dumping the path as JSON quotes and escapes it for JavaScript. The order inside the script
  // matters: `stillThere` is read after the refused `remove_at`, to show that the menu kept its
  // item. `wideRid` is 2^32 above a live id, so cutting it to 32 bits would hit the real menu.
  // `farPosition` is 2^32 - 1, which would turn into -1 as a signed 32-bit number.
  json r = page("const fifo = " + json(fifo).dump() + ";\n" + R"(
    const [menuRid] = await V.invoke("plugin:menu|new", {kind: "Menu", options: {items: [{id: "only", text: "Only"}]}});
    const [plainIconRid] = await V.invoke("plugin:menu|new", {kind: "Icon", options: {id: "pic2", text: "Picture"}});
    const themes = [];
    for (const value of ["dark", null, "light"]) {
      await V.invoke("plugin:window|set_theme", {label: "main", value});
      themes.push(await V.invoke("plugin:window|theme", {label: "main"}));
    }
    return {
      themes,
      purple: await V.invoke("plugin:window|set_theme", {label: "main", value: "purple"}).catch(fail),
      basename: await V.invoke("plugin:path|basename", {path: 5}).catch(fail),
      closeUnknown: await V.invoke("plugin:resources|close", {rid: 4000000000}).catch(fail),
      closeTwice: await (async () => {
        const [rid] = await V.invoke("plugin:menu|new", {kind: "MenuItem", options: {text: "Gone"}});
        await V.invoke("plugin:resources|close", {rid});
        return V.invoke("plugin:resources|close", {rid}).catch(fail);
      })(),
      otherWindow: await V.invoke("plugin:window|is_maximized", {label: "other"}).catch(fail),
      otherWindowChange: await V.invoke("plugin:window|minimize", {label: "other"}).catch(fail),
      otherWebview: await V.invoke("plugin:webview|webview_size", {label: "other"}).catch(fail),
      mainWindow: await V.invoke("plugin:window|is_maximized", {label: "main"}).catch(fail),
      wideRid: await V.invoke("plugin:menu|items", {rid: 2 ** 32 + menuRid, kind: "Menu"}).catch(fail),
      negativeRid: await V.invoke("plugin:menu|items", {rid: -1, kind: "Menu"}).catch(fail),
      farPosition: await V.invoke("plugin:menu|remove_at", {rid: menuRid, kind: "Menu", position: 2 ** 32 - 1}).catch(fail),
      stillThere: (await V.invoke("plugin:menu|items", {rid: menuRid, kind: "Menu"})).map(i => i[1]),
      fifoIcon: await V.invoke("plugin:menu|set_icon", {rid: plainIconRid, kind: "Icon", icon: fifo}).catch(fail),
      noIcon: await V.invoke("plugin:menu|set_icon", {rid: plainIconRid, kind: "Icon", icon: null}).catch(fail),
      otherWindowMenu: await V.invoke("plugin:menu|set_as_window_menu", {rid: menuRid, window: "other"}).catch(fail),
      popupAtText: await V.invoke("plugin:menu|popup", {rid: menuRid, kind: "Menu", at: {Logical: {x: "a", y: 1}}}).catch(fail),
      menuRid,
    };
  )");
  // The middle entry is the theme after null was set: it has to drop the "dark" chosen before it
  // and read as light.
  EXPECT_EQ(r["themes"], json::array({"dark", "light", "light"}));
  // Errors whose full text can be foretold. `wideRid` is computed from the id the page reports:
  // with a `menuRid` of 7 the text names 4294967303. The shift starts from a 64-bit one because an
  // int cannot be shifted by 32. "A position below 1" follows from the menu holding a single item.
  const std::map<std::string, json> want = {
      {"purple", "invalid args `value` for command `set_theme`: unknown variant `purple`, expected `light` or `dark`"},
      {"basename", "invalid args `path` for command `basename`: invalid type: integer `5`, expected a string"},
      {"closeUnknown", "bad resource id 4000000000"},
      {"otherWindow", "window \"other\" not found"},
      {"otherWindowChange", "window \"other\" not found"},
      {"otherWebview", "window \"other\" not found"},
      {"wideRid", "invalid args `rid` for command `items`: invalid value: integer `" +
                      std::to_string((uint64_t{1} << 32) + r["menuRid"].get<uint64_t>()) + "`, expected u32"},
      {"negativeRid", "invalid args `rid` for command `items`: invalid value: integer `-1`, expected u32"},
      {"farPosition",
       "invalid args `position` for command `remove_at`: invalid value: integer `4294967295`, "
       "expected a position below 1"},
      {"fifoIcon", "invalid args `icon` for command `set_icon`: image path is not a regular file: " + fifo},
      {"otherWindowMenu", "window \"other\" not found"},
      {"popupAtText", "invalid args `x` for command `popup`: invalid type: string \"a\", expected f64"},
  };
  for (auto& [name, text] : want) EXPECT_EQ(r[name], json({{"error", text}})) << name;
  // The id of the closed item is picked at run time and not returned, so just the fixed start of
  // the message is looked for. The first close must succeed, or the script would reject before it
  // gets to the second.
  EXPECT_NE(r["closeTwice"]["error"].get<std::string>().find("bad resource id "), std::string::npos) << r["closeTwice"];
  // The counterpart to the "other" cases: the same operation answers normally for "main", so it is
  // the label that was refused.
  EXPECT_EQ(r["mainWindow"], false);
  EXPECT_EQ(r["stillThere"], json::array({"only"}));
  // A null icon is a valid argument, and the call answers null instead of an error.
  EXPECT_TRUE(r["noIcon"].is_null()) << r["noIcon"];
  // With an error code the removal does not throw, so a failed cleanup cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Sends one Enter through a connection of its own. The X server gives the key to whichever window
// has the focus, so the caller must see to that. A failed assertion leaves this function but not
// its caller.
void press_enter() {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // XTest takes key codes, which depend on the keyboard layout, so the symbol is looked up on this
  // display.
  const KeyCode enter = XKeysymToKeycode(x, XK_Return);
  XTestFakeKeyEvent(x, enter, True, CurrentTime);
  XTestFakeKeyEvent(x, enter, False, CurrentTime);
  // Xlib buffers requests; this pushes the press and the release out to the server.
  XFlush(x);
  XCloseDisplay(x);
}

// Opens the dialogs one by one and answers them with the keyboard. Every round must close its
// dialog before the next begins, since the checks count the dialogs on screen.
TEST(FrameworkDialogs, EnterAnswersTheAffirmativeButton) {
  // The `buttons` argument, then the label the page should be answered. With custom labels the
  // answer is the label itself: {"Save", "Discard", "Back"} gives "Save".
  const std::map<std::string, std::pair<json, std::string>> cases = {
      {"ok only", {nullptr, "Ok"}},
      {"ok and cancel", {"OkCancel", "Ok"}},
      {"yes and no", {"YesNo", "Yes"}},
      {"yes, no and cancel", {"YesNoCancel", "Yes"}},
      {"custom ok", {{{"OkCustom", "Go on"}}, "Go on"}},
      {"custom ok and cancel", {{{"OkCancelCustom", {"Yes!", "No!"}}}, "Yes!"}},
      {"custom yes, no and cancel", {{{"YesNoCancelCustom", {"Save", "Discard", "Back"}}}, "Save"}},
  };
  for (auto& [name, c] : cases) {
    json args = {{"message", "Proceed?"}, {"title", name}};
    // Null stands for a call without `buttons`, which leaves the choice to the operation's
    // default.
    if (!c.first.is_null()) args["buttons"] = c.first;
    // The script must not await the call: the promise settles when the dialog is answered, and the
    // Enter that does so comes after this script has returned. The result is parked on `window`,
    // where a later script can read it, and is cleared first so that the previous round's answer
    // is not taken for this one.
    page("window.__answer = undefined; V.invoke('plugin:dialog|message', " + args.dump() +
         ").then(v => window.__answer = v, e => window.__answer = {error: String(e)}); return null;");
    // Ends the test when no dialog appears, as Enter would otherwise go to some other window.
    ASSERT_TRUE(eventually([] { return message_dialogs() == 1; })) << name << ": the dialog did not open";
    // Asks for the focus on behalf of the dialog. The request takes effect later, which is why the
    // key below is tried more than once.
    on_main([] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_window_present(GTK_WINDOW(l->data));
      g_list_free(all);
    });
    // The dialog takes the key once it has the focus.
    EXPECT_TRUE(eventually([] {
      // Pressed anew on each poll: a key sent before the focus has moved is lost to the dialog.
      // The polling stops at the first count of zero.
      press_enter();
      return message_dialogs() == 0;
    })) << name
        << ": Enter did not close the dialog";
    // The window can vanish before the answer has reached the page, so this waits up to five
    // seconds. An undefined value has no JSON form, hence the null, which then fails the
    // comparison.
    json answer = page("await until(() => window.__answer !== undefined, 5000); return window.__answer ?? null;");
    EXPECT_EQ(answer, c.second) << name;
  }
}

// Sets the variables for the program (on its main thread, which reads them)
// and puts the earlier values back when it ends.
class Environment {
 public:
  // May be called repeatedly for one name; a nullopt value removes the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // Remembers the value from before the first change and no later one. XDG_CACHE_HOME is set and
    // then unset in the test below, and what comes back at the end is the value from before both.
    // The text is copied because setenv may invalidate the pointer from getenv. Nullopt records
    // that the variable did not exist.
    if (!saved_.count(name)) saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    apply(name, value);
  }
  // Being a destructor, it also runs when a failed assertion leaves the test early, so later tests
  // find their own environment again.
  ~Environment() {
    for (auto& [name, value] : saved_) apply(name, value);
  }

 private:
  // Unset and empty are kept apart: an empty string is still set as a value, and nullopt takes the
  // variable away.
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    on_main([&] {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    });
  }
  // Variable name to its value before this object touched it.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Resolves the folders twice, first with the XDG variables set and then without them, to check
// both the variables and the defaults under the home folder.
TEST(FrameworkPaths, KnownFoldersResolveToTheirDesktopFolders) {
  const std::string id = g_host->context().config.identifier;
  // The program runs inside the test's process, so this link leads to the same executable that the
  // program sees.
  const std::string exe_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  Environment env;
  // Made-up places, distinct from one another, so an answer shows which variable it was built
  // from.
  env.set("HOME", "/home/pat");
  env.set("XDG_CONFIG_HOME", "/xdg/config");
  env.set("XDG_CACHE_HOME", "/xdg/cache");
  env.set("XDG_DATA_HOME", "/xdg/data");
  env.set("XDG_RUNTIME_DIR", "/run/user/1234");
  // The `directory` argument, then the expected path. A folder can be asked for by name or by
  // number: 13 and "AppConfig" give the same answer. The App folders end in the identifier, and
  // AppLog adds "logs" to the data one. Font follows HOME and not XDG_DATA_HOME, which is why it
  // is not under /xdg/data.
  const std::map<std::string, std::pair<json, json>> cases = {
      {"AppConfig", {"AppConfig", "/xdg/config/" + id}},
      {"AppConfig by number", {13, "/xdg/config/" + id}},
      {"AppData", {"AppData", "/xdg/data/" + id}},
      {"AppLocalData", {"AppLocalData", "/xdg/data/" + id}},
      {"AppCache", {"AppCache", "/xdg/cache/" + id}},
      {"AppLog", {"AppLog", "/xdg/data/" + id + "/logs"}},
      {"Cache", {"Cache", "/xdg/cache"}},
      {"Config", {"Config", "/xdg/config"}},
      {"Data", {"Data", "/xdg/data"}},
      {"LocalData", {"LocalData", "/xdg/data"}},
      {"Home", {"Home", "/home/pat"}},
      {"Font", {"Font", "/home/pat/.local/share/fonts"}},
      {"Runtime", {"Runtime", "/run/user/1234"}},
      {"Executable", {"Executable", exe_folder}},
      {"Resource", {"Resource", exe_folder}},
  };
  // Builds and sends the calls afresh each time, so that the second run sees the changed
  // environment.
  auto resolve_all = [&] {
    json calls = json::object();
    for (auto& [name, c] : cases)
      calls[name] = json::array({"plugin:path|resolve_directory", {{"directory", c.first}}});
    // A `path` is appended to the folder that was resolved.
    calls["with a path"] =
        json::array({"plugin:path|resolve_directory", {{"directory", "AppCache"}, {"path", "thumbs/a.png"}}});
    calls["unknown name"] = json::array({"plugin:path|resolve_directory", {{"directory", "Attic"}}});
    calls["unknown number"] = json::array({"plugin:path|resolve_directory", {{"directory", 99}}});
    return call_each(calls);
  };
  json r = resolve_all();
  for (auto& [name, c] : cases) EXPECT_EQ(r[name], c.second) << name;
  EXPECT_EQ(r["with a path"], "/xdg/cache/" + id + "/thumbs/a.png");
  // A bad name and a bad number are worded differently: the first is an unknown variant, the
  // second an invalid value.
  EXPECT_EQ(r["unknown name"]["error"],
            "invalid args `directory` for command `resolve_directory`: unknown variant `Attic`, expected one of the "
            "known folders");
  EXPECT_EQ(r["unknown number"]["error"],
            "invalid args `directory` for command `resolve_directory`: invalid value: integer `99`, expected a known "
            "folder");

  // Without the variables, the folders under the home folder; no runtime folder at all.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
    env.set(name, std::nullopt);
  // HOME is still /home/pat, so the answers move from /xdg to the standard places below it.
  r = resolve_all();
  EXPECT_EQ(r["AppConfig"], "/home/pat/.config/" + id);
  EXPECT_EQ(r["AppCache"], "/home/pat/.cache/" + id);
  EXPECT_EQ(r["Cache"], "/home/pat/.cache");
  EXPECT_EQ(r["Data"], "/home/pat/.local/share");
  // The runtime folder has no default under the home folder, so it becomes an error and not a
  // guessed path.
  EXPECT_EQ(r["Runtime"], json({{"error", "unknown path"}}));
}

}  // namespace
