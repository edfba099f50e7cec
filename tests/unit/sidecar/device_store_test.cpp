/*
 * Pairs, verifies, renames and revokes devices in a store kept in a temporary folder, and looks at
 * the file it writes as well as at its answers. Pairing returns a phone key, which verify() later
 * accepts together with the device's id, and a record with a separate bridge key. Reopening the
 * same folder shows what was really saved. The last test covers the key comparison on its own.
 */
#include <gtest/gtest.h>
#include "common/secret_compare.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "sidecar/device_store.h"
#include "sidecar/secrets.h"
#include "support/temp_dir.h"

namespace velmor::sidecar {
namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a mismatch in
// the caller.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DeviceStore, PhoneKeyIsKeptOnlyAsAHashAndTheBridgeKeyIsSeparate) {
  support::TempDir dir;
  auto state = dir.path() / "state";
  auto store = DeviceStore::open(state);
  ASSERT_TRUE(store);
  auto made = (*store)->pair("  Pixel\t7 ");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->record.name, "Pixel7");  // control characters (the tab) are dropped
  EXPECT_EQ(made->phone_key.size(), 43u);
  EXPECT_NE(made->phone_key, made->record.bridge_key);

  const std::string file = slurp(state / "devices.json");
  // The key itself must be absent from the file while its hash is present, so reading the file
  // does not give the phone's key away.
  EXPECT_EQ(file.find(made->phone_key), std::string::npos);
  EXPECT_NE(file.find(key_hash(made->phone_key)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((state / "devices.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner on
  // the file, and full access for the owner alone on the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto ok = (*store)->verify(made->record.id, made->phone_key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bridge_key, made->record.bridge_key);
  EXPECT_FALSE((*store)->verify(made->record.id, made->record.bridge_key));  // the bridge's key opens nothing here
  // One extra character after the right key must fail, so a matching prefix is not enough.
  EXPECT_FALSE((*store)->verify(made->record.id, made->phone_key + "x"));
  EXPECT_FALSE((*store)->verify("dev_unknown", made->phone_key));

  // What devices.list reports is what the bridge will be shown, byte for byte.
  auto listed = DeviceStore::to_json((*store)->list().at(0));
  EXPECT_EQ(listed["deviceKey"], made->record.bridge_key);
  EXPECT_EQ(listed["revoked"], false);
}

TEST(DeviceStore, ChangesSurviveAReopenAndRevokedDevicesAreGone) {
  support::TempDir dir;
  std::string keep_id, keep_key, gone_id, gone_key;
  std::string desktop_id;
  {
    // This store lives only inside the block, so the one opened afterwards has to get its data
    // from disk.
    auto store = DeviceStore::open(dir.path());
    ASSERT_TRUE(store);
    desktop_id = (*store)->desktop()["id"];
    auto a = (*store)->pair("A");
    auto b = (*store)->pair("B");
    ASSERT_TRUE(a && b);
    keep_id = a->record.id;
    keep_key = a->phone_key;
    gone_id = b->record.id;
    gone_key = b->phone_key;
    ASSERT_TRUE((*store)->rename(keep_id, "Renamed"));
    ASSERT_TRUE((*store)->revoke(gone_id));
  }
  auto store = DeviceStore::open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->desktop()["id"], desktop_id);
  auto list = (*store)->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Renamed");
  EXPECT_TRUE((*store)->verify(keep_id, keep_key));
  EXPECT_FALSE((*store)->verify(gone_id, gone_key));

  // A revoked device is treated like one that never existed, so revoking it again is an error and
  // not a silent success.
  auto again = (*store)->revoke(gone_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(std::get<TunnelError>(again.error()).code, "device_not_found");
  // The device exists, so the error can only come from the name, which is empty once cleaned.
  auto blank = (*store)->rename(keep_id, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(std::get<TunnelError>(blank.error()).code, "name_invalid");
}

TEST(DeviceStore, DamagedFileIsSetAsideNotLost) {
  support::TempDir dir;
  std::ofstream(dir.path() / "devices.json") << "{not json";
  auto store = DeviceStore::open(dir.path());
  // Damage does not make open() fail: the store starts empty, and the unreadable bytes stay under
  // the .damaged name.
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->list().empty());
  EXPECT_EQ(slurp(dir.path() / "devices.json.damaged"), "{not json");
}

TEST(DeviceStore, NamesAreCleaned) {
  struct Case {
    std::string raw;
    std::optional<std::string> name;
  };
  // Outer spaces and control characters go, and a name with nothing left is nullopt. 100 letters
  // are cut to 64. Valid UTF-8 is kept, while a stray \xFF becomes the three bytes of U+FFFD.
  const Case cases[] = {
      {"  Phone  ", "Phone"},
      {"", std::nullopt},
      {"\x01\x02", std::nullopt},
      {"a\nb", "ab"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {"Jo\xC3\xA3o", "Jo\xC3\xA3o"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceStore::clean_name(c.raw), c.name) << c.raw;
}

TEST(Secrets, ConstantTimeEqualityIsPlainEqualityInResult) {
  EXPECT_TRUE(velmor::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(velmor::constant_time_equal("abc", "abd"));
  // The explicit length 4 keeps the trailing NUL in the view, so the two differ only in length and
  // the zero byte must not pass for a match.
  EXPECT_FALSE(velmor::constant_time_equal("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(velmor::constant_time_equal("", "a"));
  EXPECT_TRUE(velmor::constant_time_equal("", ""));
}

}  // namespace
}  // namespace velmor::sidecar
