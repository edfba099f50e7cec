// Reading the tailnet client's JSON, and running it with a time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fakes/scoped_env.h"
#include "sidecar/tailnet.h"
#include "support/temp_dir.h"

namespace velmor::sidecar {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Both paths start from build definitions, so the tests do not depend on the working directory.
const fs::path kFixtures = fs::path(VELMOR_FIXTURES) / "tailscale";
const std::string kFake = std::string(VELMOR_SOURCE_DIR) + "/tests/fakes/tailscale";

// One fixture file holds several answers of the client, under keys such as status, version and
// serve, and callers pick the part they need. A missing file or broken JSON throws here.
json fixture(const std::string& name) {
  std::ifstream in(kFixtures / name);
  return json::parse(in);
}

// Any other kind of error becomes a text that matches no expected code, so the failed comparison
// prints the real error instead of throwing on the wrong variant type.
std::string code_of(const ErrorValue& e) {
  const auto* te = std::get_if<TunnelError>(&e);
  return te ? te->code : "not a TunnelError: " + error_text(e);
}

TEST(TailnetStatusReading, EachFixtureReadsAsTheClientMeansIt) {
  struct Case {
    const char* file;
    std::string name;
    bool https;
    size_t addresses;
    std::optional<std::string> refused;  // the code of tailnet_not_usable
  };
  // A client that is logged out or stopped still has a readable status: the reader succeeds, and
  // only tailnet_not_usable then gives the reason. Missing certificates are no reason to refuse;
  // they just make https() false.
  const Case cases[] = {
      {"running.json", "mesa.tail1234.ts.net", true, 2, std::nullopt},
      {"no_certs.json", "mesa.tail1234.ts.net", false, 2, std::nullopt},
      {"needs_login.json", "", false, 0, "tailnet_logged_out"},
      {"stopped.json", "mesa.tail1234.ts.net", true, 2, "tailnet_stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto st = read_tailnet_status(fixture(c.file)["status"]);
    ASSERT_TRUE(st) << error_text(st.error());
    EXPECT_EQ(st->dns_name, c.name);  // the final dot of the DNS name is gone
    EXPECT_EQ(st->https(), c.https);
    EXPECT_EQ(st->addresses.size(), c.addresses);
    auto bad = tailnet_not_usable(*st);
    EXPECT_EQ(bad ? std::optional<std::string>(bad->code) : std::nullopt, c.refused);
  }
}

TEST(TailnetStatusReading, OddFormsAreRefusedInWordsOrReadCarefully) {
  struct Case {
    json doc;
    std::optional<std::string> unreadable_or_refused;  // code, or none when usable
  };
  // Each odd form below is a copy of this working status with one thing changed, so a different
  // outcome can be put down to that change.
  const json running = fixture("running.json")["status"];
  json upper = running;
  upper["Self"]["DNSName"] = "Mesa.Tail1234.TS.net.";
  json no_name = running;
  no_name["Self"]["DNSName"] = "";
  json starting = running;
  starting["BackendState"] = "Starting";
  json machine_auth = running;
  machine_auth["BackendState"] = "NeedsMachineAuth";
  json no_self = running;
  no_self.erase("Self");
  // An empty name reads well for the logged-out fixture above, yet with a running client it is
  // tailnet_invalid. Starting and NeedsMachineAuth share the one code tailnet_not_ready.
  const Case cases[] = {
      {json::array(), "tailnet_invalid"},
      {json("Running"), "tailnet_invalid"},
      {json::object(), "tailnet_invalid"},
      {{{"BackendState", 3}}, "tailnet_invalid"},
      {upper, std::nullopt},
      {no_name, "tailnet_invalid"},
      {no_self, "tailnet_invalid"},
      {starting, "tailnet_not_ready"},
      {machine_auth, "tailnet_not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    auto st = read_tailnet_status(c.doc);
    // The code may come from either stage: from the reader when it gives no status, otherwise from
    // the usability check. It stays empty when both are content.
    std::optional<std::string> got;
    if (!st)
      got = code_of(st.error());
    else if (auto bad = tailnet_not_usable(*st))
      got = bad->code;
    EXPECT_EQ(got, c.unreadable_or_refused);
  }
  auto st = read_tailnet_status(upper);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->dns_name, "mesa.tail1234.ts.net");
  EXPECT_TRUE(st->https());  // certificate names compare without case or final dot
  // The message carries the client's own word for its state, which tells apart the states that
  // share this code.
  EXPECT_EQ(tailnet_not_usable(*read_tailnet_status(starting))->message,
            "O Tailscale ainda não está pronto (estado Starting).");
  // A certificate for another name is no certificate for this one.
  json other = running;
  other["CertDomains"] = {"outra.tail1234.ts.net"};
  EXPECT_FALSE(read_tailnet_status(other)->https());
}

TEST(TailnetVersionReading, ShortThenMajorMinorPatchElseNothing) {
  struct Case {
    json doc;
    std::optional<std::string> version;
  };
  // A short version wins whenever it is a non-empty string, as 1.59.0-dev20240101 does over
  // 1.59.0; an empty one gives way to majorMinorPatch. A number, the long form alone, or a
  // document that is no object gives nothing and must not throw.
  const Case cases[] = {
      {fixture("running.json")["version"], "1.76.1"},
      {{{"majorMinorPatch", "1.58.2"}}, "1.58.2"},
      {{{"short", "1.59.0-dev20240101"}, {"majorMinorPatch", "1.59.0"}}, "1.59.0-dev20240101"},
      {{{"short", ""}, {"majorMinorPatch", "1.58.2"}}, "1.58.2"},
      {{{"short", 158}}, std::nullopt},
      {{{"long", "1.76.1-t4a2b8c3d1"}}, std::nullopt},
      {json::array({"1.76.1"}), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tailnet_version(c.doc), c.version) << c.doc;
}

TEST(TailnetServeSlot, OnlyTheRootHandlerThatProxiesToUsIsOurs) {
  // The entry that each config below is judged against: host, port, https and the loopback target.
  const ServeEntry mine{"mesa.tail1234.ts.net", 443, true, "http://127.0.0.1:5555"};
  // Builds one site in the shape of the client's serve config, a host:port key over a map from
  // path to handler. The doubled braces matter: nlohmann::json turns a list of pairs that start
  // with a string into an object, and other lists into arrays.
  auto site = [](const std::string& key, const json& handlers) { return json{{key, {{"Handlers", handlers}}}}; };
  const json ours_web = site("mesa.tail1234.ts.net:443", {{"/", {{"Proxy", "http://127.0.0.1:5555"}}}});
  struct Case {
    const char* what;
    json config;
    ServeSlot slot;
  };
  // Only port 443 counts here, so the user's site on another port leaves the slot free. On 443
  // anything but our own root proxy makes it taken, even a handler at another path such as
  // /grafana/. A final slash on the target or capitals in the host do not matter, but the target's
  // port does: 6000 is not 5555. The plain HTTP row has the very same web handler as ours and is
  // still taken, since the entry asks for https.
  const Case cases[] = {
      {"nothing served", json::object(), ServeSlot::free},
      {"null", json(nullptr), ServeSlot::free},
      {"the user's own site on another port", fixture("running.json")["serve"], ServeSlot::free},
      {"the user's own root on 443", fixture("port_taken.json")["serve"], ServeSlot::taken},
      {"ours", {{"TCP", {{"443", {{"HTTPS", true}}}}}, {"Web", ours_web}}, ServeSlot::ours},
      {"ours, with a final slash",
       {{"TCP", {{"443", {{"HTTPS", true}}}}},
        {"Web", site("mesa.tail1234.ts.net:443", {{"/", {{"Proxy", "http://127.0.0.1:5555/"}}}})}},
       ServeSlot::ours},
      {"ours, the name in capitals",
       {{"TCP", {{"443", {{"HTTPS", true}}}}},
        {"Web", site("MESA.tail1234.ts.net:443", {{"/", {{"Proxy", "http://127.0.0.1:5555"}}}})}},
       ServeSlot::ours},
      {"another relay port",
       {{"Web", site("mesa.tail1234.ts.net:443", {{"/", {{"Proxy", "http://127.0.0.1:6000"}}}})}},
       ServeSlot::taken},
      {"a folder at the root",
       {{"Web", site("mesa.tail1234.ts.net:443", {{"/", {{"Path", "/srv/www"}}}})}},
       ServeSlot::taken},
      {"the user serves another path on 443",
       {{"TCP", {{"443", {{"HTTPS", true}}}}},
        {"Web", site("mesa.tail1234.ts.net:443", {{"/grafana/", {{"Proxy", "http://127.0.0.1:3000"}}}})}},
       ServeSlot::taken},
      {"a TCP forwarder on 443", {{"TCP", {{"443", {{"TCPForward", "127.0.0.1:22"}}}}}}, ServeSlot::taken},
      {"plain HTTP on 443", {{"TCP", {{"443", {{"HTTP", true}}}}}, {"Web", ours_web}}, ServeSlot::taken},
  };
  for (const auto& c : cases) EXPECT_EQ(read_serve_slot(c.config, mine), c.slot) << c.what;
}

TEST(TailnetServeEntry, RoundTripsAndRefusesAnythingButOurLoopback) {
  // Uses port 80 without https, unlike the other entries here, so a reader that simply filled in
  // 443 and true would fail the round trip.
  const ServeEntry e{"mesa.tail1234.ts.net", 80, false, "http://127.0.0.1:41000"};
  EXPECT_EQ(serve_entry_from_json(serve_entry_to_json(e)), e);
  // After null and the empty object, each document has a single thing wrong: a target off
  // loopback, port 0, an empty host, or https given as a string. None may yield an entry, since a
  // saved entry names what a later start removes.
  for (const json& bad : {json(nullptr), json::object(),
                          json{{"host", "mesa"}, {"port", 443}, {"https", true}, {"target", "http://10.0.0.2:80"}},
                          json{{"host", "mesa"}, {"port", 0}, {"https", true}, {"target", "http://127.0.0.1:1"}},
                          json{{"host", ""}, {"port", 443}, {"https", true}, {"target", "http://127.0.0.1:1"}},
                          json{{"host", "mesa"}, {"port", 443}, {"https", "yes"}, {"target", "http://127.0.0.1:1"}}})
    EXPECT_FALSE(serve_entry_from_json(bad)) << bad;
}

TEST(TailnetFailures, TheClientsOwnWordsBecomeOurErrors) {
  struct Case {
    const char* stderr_text;
    const char* code;
    const char* message;
  };
  // Known phrases in the client's error text choose the code. Anything else is tailnet_failed and
  // quotes the last line that is not blank: of the two lines in the fourth row only the second
  // reaches the message. With no text at all, the sentence ends without a quote.
  const Case cases[] = {
      {"failed to connect to local tailscaled; it doesn't appear to be running (sudo systemctl start tailscaled ?)\n",
       "tailnet_daemon", "O serviço do Tailscale (tailscaled) não está rodando neste computador."},
      {"Access denied: serve config denied\n\nUse 'sudo tailscale serve' or 'tailscale set --operator=$USER' to not "
       "require root.\n",
       "tailnet_serve_denied", "O Tailscale não permite que este usuário publique serviços na tailnet."},
      {"error enabling https feature: HTTPS certificates are not enabled for this tailnet\n", "tailnet_no_https",
       "Os certificados HTTPS não estão ativados nesta tailnet: o acesso pela tailnet usa HTTP simples."},
      {"warming up\nsomething else broke\n\n", "tailnet_failed", "O Tailscale recusou o comando: something else broke"},
      {"", "tailnet_failed", "O Tailscale recusou o comando."},
  };
  for (const auto& c : cases) {
    auto e = classify_tailnet_failure(c.stderr_text);
    EXPECT_EQ(e.code, c.code) << c.stderr_text;
    EXPECT_EQ(e.message, c.message);
  }
  EXPECT_EQ(tailnet_errors::missing().message,
            "O Tailscale não está instalado neste computador (comando tailscale não encontrado).");
  EXPECT_EQ(tailnet_errors::logged_out().message, "O Tailscale deste computador não está conectado a uma conta.");
  // The host and port in the message come from the entry passed in; its target is not mentioned.
  EXPECT_EQ(tailnet_errors::port_taken({"mesa.tail1234.ts.net", 443, true, "http://127.0.0.1:1"}).message,
            "A porta 443 de mesa.tail1234.ts.net já publica outro serviço no Tailscale.");
}

// The fake client, as the sidecar runs it.
class TailnetClientRun : public ::testing::Test {
 protected:
  // Steers the fake client through its environment: which fixture to answer from, and where to
  // keep its serve state and log. Call it before running the client, as the values are set for
  // later runs.
  void use(const std::string& name) {
    env_.set("FAKE_TAILSCALE_FIXTURE", (kFixtures / name).string());
    env_.set("FAKE_TAILSCALE_STATE", (dir_.path() / "serve.json").string());
    env_.set("FAKE_TAILSCALE_LOG", (dir_.path() / "log").string());
  }
  // GoogleTest builds a new fixture object for each test, so the serve state written by one test
  // does not reach the next.
  support::TempDir dir_{"velmor-tailnet"};
  fakes::ScopedEnv env_;
};

TEST_F(TailnetClientRun, AClientThatHangsOrPrintsJunkIsAnErrorInWordsNotAHang) {
  struct Case {
    const char* file;
    const char* code;
  };
  for (const Case& c : {Case{"hang.json", "tailnet_timeout"}, Case{"junk.json", "tailnet_invalid"},
                        Case{"daemon_down.json", "tailnet_daemon"}}) {
    SCOPED_TRACE(c.file);
    use(c.file);
    // The hanging client never answers by itself, so this limit of 1.5 seconds is what ends the
    // call.
    TailnetClient client(kFake, std::chrono::milliseconds(1500));
    const auto started = std::chrono::steady_clock::now();
    auto st = client.status();
    ASSERT_FALSE(st);
    EXPECT_EQ(code_of(st.error()), c.code);
    // Leaves slack over the 1.5 second limit for a busy machine, yet still fails if the call waits
    // much longer than it was told to.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // The version does not need the daemon.
  use("daemon_down.json");
  EXPECT_EQ(TailnetClient(kFake).version(std::chrono::seconds(5)).value(), "1.76.1");
}

TEST_F(TailnetClientRun, MissingProgramIsTailnetMissing) {
  // Building a client for a missing program is no error; the failure shows only when a command is
  // run.
  TailnetClient client((dir_.path() / "no-such-tailscale").string());
  auto v = client.version(std::chrono::seconds(1));
  ASSERT_FALSE(v);
  EXPECT_EQ(code_of(v.error()), "tailnet_missing");
  // A path given by name is not replaced by a client found elsewhere, so this must fail even on a
  // machine that has Tailscale installed.
  EXPECT_FALSE(TailnetClient::locate((dir_.path() / "no-such-tailscale").string()));
  EXPECT_EQ(TailnetClient::locate(kFake), kFake);
}

TEST_F(TailnetClientRun, PublishAndRemoveTouchOnlyOurEntry) {
  use("running.json");
  // Kept const, and operator[] on a const json needs the key to exist, so the running fixture must
  // go on holding the 8443 site looked up below.
  const json before = fixture("running.json")["serve"];
  TailnetClient client(kFake);
  const ServeEntry mine{"mesa.tail1234.ts.net", 443, true, "http://127.0.0.1:5555"};
  ASSERT_TRUE(client.publish(mine));
  auto config = client.serve_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(read_serve_slot(*config, mine), ServeSlot::ours);
  // The user's own site must come through the publish unchanged, next to ours.
  EXPECT_EQ((*config)["Web"]["mesa.tail1234.ts.net:8443"], before["Web"]["mesa.tail1234.ts.net:8443"]);
  ASSERT_TRUE(client.remove(mine));
  // Compares the whole config, so removal may not leave even an empty site or port entry behind.
  EXPECT_EQ(client.serve_config().value(), before);
  // A place that someone else took since is left alone.
  const ServeEntry stale{"mesa.tail1234.ts.net", 8443, true, "http://127.0.0.1:5555"};
  // Removing an entry whose place holds something else succeeds and does nothing: the aim, that we
  // publish nothing there, is already met.
  ASSERT_TRUE(client.remove(stale));
  EXPECT_EQ(client.serve_config().value(), before);
  // A serve reset would wipe the whole config, the user's sites included, so the word must not
  // turn up in the log.
  EXPECT_EQ(support::read_file(dir_.path() / "log").find("reset"), std::string::npos);
}

TEST_F(TailnetClientRun, ATakenPortIsRefusedWithoutTouchingIt) {
  use("port_taken.json");
  TailnetClient client(kFake);
  // The user's own root already holds 443 in this fixture, so publish has to look at the slot
  // before it writes.
  auto published = client.publish({"mesa.tail1234.ts.net", 443, true, "http://127.0.0.1:5555"});
  ASSERT_FALSE(published);
  EXPECT_EQ(code_of(published.error()), "tailnet_port_taken");
  // Checks the whole config and not only port 443, so a refused publish that altered anything else
  // would fail too.
  EXPECT_EQ(client.serve_config().value(), fixture("port_taken.json")["serve"]);
}

}  // namespace
}  // namespace velmor::sidecar
