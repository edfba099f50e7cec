/*
 * Tests how the tunnel's paths are chosen from injected sources: environment, executable, resource
 * folder, data folder and program search. Sources builds a complete working set, and a test then
 * replaces the one entry it is about before calling resolve_tunnel_paths. Only the test for the
 * bundled tor touches the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tunnel/tunnel_setup.h"

namespace velmor::tunnel {
namespace {

namespace fs = std::filesystem;

struct Sources {
  std::map<std::string, std::string> env;
  TunnelPathSources make(fs::path resources = "/opt/velmor/resources") const {
    TunnelPathSources s;
    // The map is copied into the lambda because Sources{} is often a temporary that is gone before
    // the lookup is used.
    s.getenv = [env = env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.executable = fs::path("/opt/velmor/velmor");
    s.resource_dir = resources;
    s.local_data_dir = fs::path("/home/u/.local/share/com.halventlab.velmor");
    s.find_program = [](const std::string& name) -> std::optional<std::string> {
      if (name == "tor") return "/usr/bin/tor";
      return std::nullopt;
    };
    return s;
  }
};

// Success gives an empty string, so comparing with an expected message also fails when no error
// occurred.
std::string failure(const Result<TunnelPaths>& r) { return r.ok() ? "" : error_text(r.error()); }

TEST(TunnelPaths, DefaultsBesideTheProgramAndInTheDataFolder) {
  auto r = resolve_tunnel_paths(Sources{}.make());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->sidecar_path, "/opt/velmor/velmor-tunnel");
  EXPECT_EQ(r->state_dir, "/home/u/.local/share/com.halventlab.velmor/tunnel");
  EXPECT_EQ(r->api_key_file, "/home/u/.local/share/com.halventlab.velmor/tunnel/headscale-api-key");
  // No tor in the resource folder: Debian's.
  EXPECT_EQ(r->tor_path, "/usr/bin/tor");
}

TEST(TunnelPaths, BundledTorWinsAndIsKeptWhenNoneIsInstalled) {
  char tmpl[] = "/tmp/velmor-res-XXXXXX";
  fs::path res = ::mkdtemp(tmpl);
  fs::create_directories(res / "tor");
  // An empty file without execute permission is enough, so the choice rests on its presence alone.
  std::ofstream(res / "tor" / "tor") << "";
  EXPECT_EQ(resolve_tunnel_paths(Sources{}.make(res))->tor_path, res / "tor" / "tor");
  fs::remove_all(res / "tor");
  auto s = Sources{}.make(res);
  s.find_program = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // With neither file present the bundled path is still returned, so a set tor_path does not prove
  // that the program exists.
  EXPECT_EQ(resolve_tunnel_paths(s)->tor_path, res / "tor" / "tor");
  fs::remove_all(res);
}

TEST(TunnelPaths, EnvironmentAndFailures) {
  Sources env_abs{{{"VELMOR_TUNNEL_BIN", "/nowhere/fake"}, {"VELMOR_TOR_BIN", "/x/tor"}}};
  auto r = resolve_tunnel_paths(env_abs.make());
  ASSERT_TRUE(r.ok());  // setup does not look at the files
  EXPECT_EQ(r->sidecar_path, "/nowhere/fake");
  EXPECT_EQ(r->tor_path, "/x/tor");

  // Relative values are refused with the variable's name in the message; they are not resolved
  // against the working directory.
  EXPECT_EQ(failure(resolve_tunnel_paths(Sources{{{"VELMOR_TUNNEL_BIN", "bin/fake"}}}.make())),
            "VELMOR_TUNNEL_BIN precisa ser absoluto");
  EXPECT_EQ(failure(resolve_tunnel_paths(Sources{{{"VELMOR_TOR_BIN", "tor"}}}.make())),
            "VELMOR_TOR_BIN precisa ser absoluto");

  // Each failing source starts from a fresh working set, and the text of the failed lookup is
  // appended after the colon.
  auto no_exe = Sources{}.make();
  no_exe.executable = text_error("gone");
  EXPECT_EQ(failure(resolve_tunnel_paths(no_exe)), "executável do Velmor indisponível: gone");
  auto bare = Sources{}.make();
  // A bare file name has no parent folder, so there is nowhere to look for the sidecar beside it.
  bare.executable = fs::path("velmor");
  EXPECT_EQ(failure(resolve_tunnel_paths(bare)), "o executável do Velmor não tem diretório");
  auto no_res = Sources{}.make();
  no_res.resource_dir = text_error("none");
  EXPECT_EQ(failure(resolve_tunnel_paths(no_res)), "diretório de recursos indisponível: none");
  auto no_data = Sources{}.make();
  no_data.local_data_dir = text_error("no home");
  EXPECT_EQ(failure(resolve_tunnel_paths(no_data)), "diretório local do túnel indisponível: no home");
}

}  // namespace
}  // namespace velmor::tunnel
