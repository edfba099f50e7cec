/*
 * Proves that minisign signatures over a file on disk are accepted when genuine and refused with
 * the right reason otherwise. The fixture writes one package to a temporary folder, and its helper
 * runs the key parser, the signature parser and verify_file in turn, stopping at the first
 * failure, so a test can tell the stages apart by the error text. The last test exchanges files
 * with the minisign program in both directions, so that program has to be installed.
 */
#include <gtest/gtest.h>

#include "platform/process/run_child.h"
#include "update_support.h"
#include "updater/minisign.h"

using namespace velmor;
using namespace velmor::updater;
using namespace velmor::updater::testing;

namespace {

// Members are built in the order they are declared, and file takes its path from dir, so dir has
// to stay above it.
struct Signed : ::testing::Test {
  TempDir dir;
  SigningKey key = SigningKey::make();
  std::filesystem::path file = dir.path() / "package";
  std::string data = std::string(200000, 'v') + "elmor";
  void SetUp() override { write_all(file, data); }

  // The key is parsed first, so an empty key setting is reported as a missing key even when the
  // signature is good.
  Status verify(const std::string& encoded_sig, const std::string& key_setting) {
    auto k = parse_public_key(key_setting);
    if (!k) return Status::fail(k.error());
    auto s = parse_signature(encoded_sig);
    if (!s) return Status::fail(s.error());
    return verify_file(file, *s, *k);
  }
  // Success gives an empty text in which no phrase can be found, so a signature accepted by
  // mistake fails the searches below.
  std::string why(const Status& st) { return st ? "" : error_text(st.error()); }
};

TEST_F(Signed, BothFormsVerifyWithTheKey) {
  EXPECT_TRUE(verify(key.sign(data, true), key.setting())) << "pre-hashed";
  EXPECT_TRUE(verify(key.sign(data, false), key.setting())) << "legacy";
  // The bare key line serves as well as the whole key file.
  std::string key_line = key.public_file().substr(key.public_file().find('\n') + 1);
  key_line.pop_back();
  EXPECT_TRUE(verify(key.sign(data), key_line));
}

TEST_F(Signed, AnythingChangedIsRefused) {
  const std::string sig = key.sign(data);
  // One byte of the package.
  std::string changed = data;
  // Turns one 'v' into 'w' and keeps the length, so the refusal must come from the content.
  changed[1234] ^= 1;
  write_all(file, changed);
  EXPECT_NE(why(verify(sig, key.setting())).find("does not verify"), std::string::npos);
  EXPECT_NE(why(verify(key.sign(data, false), key.setting())).find("does not verify"), std::string::npos);
  // The signed bytes go back first; otherwise the refusals below could be due to the package.
  write_all(file, data);

  // Another key: its id differs.
  SigningKey other = SigningKey::make();
  EXPECT_NE(why(verify(other.sign(data), key.setting())).find("signed with another key"), std::string::npos);
  // Another key that claims our key's id.
  other.id = key.id;
  // With equal ids the comparison of ids passes, which leaves the refusal to the signature itself.
  EXPECT_NE(why(verify(other.sign(data), key.setting())).find("does not verify"), std::string::npos);

  // The trusted comment changed after signing.
  std::string text = key.sign_text(data);
  auto at = text.find("timestamp:");
  // The comment now starts "timestamp:91700000000". The signature over the package still holds, so
  // the second one, which covers the comment, has to catch this.
  text.replace(at, 10, "timestamp:9");
  EXPECT_NE(why(verify(b64(text), key.setting())).find("trusted comment does not verify"), std::string::npos);

  // Missing or malformed signatures.
  EXPECT_NE(why(verify("", key.setting())).find("no signature"), std::string::npos);
  EXPECT_NE(why(verify("%%%", key.setting())).find("not Base64"), std::string::npos);
  EXPECT_NE(why(verify(b64("untrusted comment: x\nshort\n"), key.setting())).find("not a minisign signature"),
            std::string::npos);
  // A build without a key verifies nothing.
  EXPECT_NE(why(verify(sig, "")).find("no update public key"), std::string::npos);
}

// Signatures made by Debian's minisign verify here, and ours verify there.
TEST_F(Signed, InteroperatesWithTheMinisignProgram) {
  auto run = [&](std::vector<std::string> args) {
    process::RunRequest req;
    req.program = "minisign";
    req.args = std::move(args);
    req.cwd = dir.path().string();
    auto out = process::run_child(req);
    EXPECT_TRUE(out) << error_text(out.error());
    return out ? *out : process::RunOutcome{};
  };
  // -W makes a secret key without a password, so neither this run nor the signing below waits for
  // input.
  ASSERT_TRUE(run({"-G", "-W", "-p", "tool.pub", "-s", "tool.key"}).exited_ok());
  const std::string pub_setting = b64(read_all(dir.path() / "tool.pub"));
  for (bool legacy : {false, true}) {
    std::vector<std::string> args = {"-S", "-s",           "tool.key", "-m", "package", "-x", "package.minisig",
                                     "-t", "release 0.3.0"};
    if (legacy) args.push_back("-l");
    auto signed_run = run(args);
    ASSERT_TRUE(signed_run.exited_ok()) << signed_run.err;
    const std::string sig_text = read_all(dir.path() / "package.minisig");
    auto parsed = parse_signature(b64(sig_text));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "release 0.3.0");
    EXPECT_TRUE(verify(b64(sig_text), pub_setting))
        << (legacy ? "legacy" : "pre-hashed") << why(verify(b64(sig_text), pub_setting));
    // The tool signed with its own key, so the fixture's key must refuse the same text.
    EXPECT_FALSE(verify(b64(sig_text), key.setting()));
  }
  // Ours, checked by the program.
  write_all(dir.path() / "ours.pub", key.public_file());
  write_all(dir.path() / "ours.minisig", key.sign_text(data));
  auto check = run({"-V", "-p", "ours.pub", "-m", "package", "-x", "ours.minisig"});
  EXPECT_TRUE(check.exited_ok()) << check.out << check.err;
  // Signs one byte more than the package holds, which shows that the program's success above
  // depended on the content.
  write_all(dir.path() / "ours.minisig", key.sign_text(data + "x"));
  EXPECT_FALSE(run({"-V", "-p", "ours.pub", "-m", "package", "-x", "ours.minisig"}).exited_ok());
}

}  // namespace
