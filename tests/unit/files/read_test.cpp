/*
 * Exercises the three readers, for text, images and raw bytes, over size limits, content checks
 * and paths that are not regular files. The tests write a file, read it back through one of the
 * readers and compare either the result or the error code and message. Text gets the extra
 * treatment: binary detection, replacement of invalid UTF-8 and a line-ending verdict. Reads and
 * saves that could block on a FIFO or device run on a second thread with a time limit. Saving
 * appears only to show that it refuses the same special files as reading does.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "app/i18n.h"
#include "temp_tree.h"
#include "workspace/files/file_read.h"
#include "workspace/files/file_stat.h"
#include "workspace/files/file_write.h"

using namespace velmor;
using namespace velmor::files;
using velmor::files::testing::native_error_of;
using velmor::files::testing::TempTree;

TEST(ReadLimits, SizeBoundaries) {
  TempTree t;
  struct Case {
    uint64_t size;
    const char* which;  // "text", "image" or "bytes"
    std::string error;  // empty when the read succeeds
  };
  // Each limit is inclusive: a file of exactly that size is read and one byte more is refused. The
  // size in the message is a whole number, so 3'200'000 bytes are reported as "3".
  const Case cases[] = {
      {kTextLimit, "text", ""},
      {kTextLimit + 1, "text", app::tr("native.error.editorTooLarge", {{"size", "2"}})},
      {3'200'000, "text", app::tr("native.error.editorTooLarge", {{"size", "3"}})},
      {kImageLimit, "image", ""},
      {kImageLimit + 1, "image", app::tr("native.error.imageTooLarge")},
      {kBytesLimit, "bytes", ""},
      {kBytesLimit + 1, "bytes", app::tr("native.error.previewTooLarge", {{"size", "40"}})},
  };
  for (const auto& c : cases) {
    const std::string which = c.which;
    // The .png ending is there for the image reader, which would otherwise refuse the name before
    // it looked at the size.
    const std::string rel = which + std::to_string(c.size) + ".png";
    std::string p;
    if (which == "text") {
      // Text content, so that the success case is not refused as binary.
      p = t.file(rel, std::string(c.size, 'a'));
    } else {
      p = t.file(rel);
      // Extending an empty file sets its size without writing data, which keeps the large cases
      // quick. The zero bytes this yields are fine here because only the text reader looks for
      // binary content.
      ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(c.size)), 0);
    }
    // The readers return different types, so each outcome is reduced to an error and a byte count;
    // a successful read leaves the error code empty.
    NativeError err;
    uint64_t got = 0;
    if (which == "text") {
      auto r = read_text_file(p);
      err = native_error_of(r);
      if (r.ok()) got = r->content.size();
    } else if (which == "image") {
      auto r = read_image_file(p);
      err = native_error_of(r);
      if (r.ok()) got = r->size;
    } else {
      auto r = read_file_bytes(p);
      err = native_error_of(r);
      if (r.ok()) got = r->size();
    }
    if (c.error.empty()) {
      EXPECT_EQ(err.code, "") << c.which << c.size;
      EXPECT_EQ(got, c.size);
    } else {
      EXPECT_EQ(err, (NativeError{"too_large", c.error})) << c.which << c.size;
    }
    // Removing the file at once keeps no more than one of these large files around at a time.
    std::filesystem::remove(p);
  }
}

TEST(ReadText, BinaryDetection) {
  TempTree t;
  // Builds a run of harmless "x" bytes and then overwrites chosen positions, so a case controls
  // exactly how many suspicious bytes there are and where they sit.
  auto with = [](size_t len, std::initializer_list<std::pair<size_t, char>> bytes) {
    std::string s(len, 'x');
    for (auto [at, b] : bytes) s[at] = b;
    return s;
  };
  struct Case {
    std::string name;
    std::string data;
    bool binary;
  };
  // One zero byte in the sample is enough, but at offset 9000 it lies beyond the sample and goes
  // unseen. Other control bytes count by share: 5 in 100 pass, 6 do not, and a lone 0x01 is the
  // whole sample. Tabs and carriage returns are not counted, or the 200 of them among 205 bytes
  // would make that case binary.
  const Case cases[] = {
      {"empty", "", false},
      {"zero at 100", with(200, {{100, '\0'}}), true},
      {"zero past the sample", with(9001, {{9000, '\0'}}), false},
      {"5 controls in 100", with(100, {{0, 1}, {10, 2}, {20, 3}, {30, 0x1B}, {40, 0x1F}}), false},
      {"6 controls in 100", with(100, {{0, 1}, {10, 2}, {20, 3}, {30, 0x1B}, {40, 0x1F}, {50, 0x0E}}), true},
      {"tabs, cr, ff, bs", std::string(100, '\t') + std::string(100, '\r') + "\f\f\b\b\v", false},
      {"one control byte alone", "\x01", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_binary(c.data), c.binary) << c.name;
    auto r = read_text_file(t.file("b.txt", c.data));
    if (c.binary)
      EXPECT_EQ(native_error_of(r), (NativeError{"binary", app::tr("native.error.binaryFile")})) << c.name;
    else
      EXPECT_TRUE(r.ok() && r->content.size() == c.data.size()) << c.name;
  }
}

TEST(ReadText, ContentLineEndingsAndInvalidUtf8) {
  TempTree t;
  struct Case {
    std::string data;
    std::string content;
    std::string ending;
  };
  // A single CRLF is enough for "crlf", even beside three bare LFs, while lone CRs count as "lf".
  // The content itself is not normalised: mixed endings and the byte order mark come back as they
  // were.
  const Case cases[] = {
      {"", "", "lf"},
      {"a\nb\nc\r\nd\n", "a\nb\nc\r\nd\n", "crlf"},
      {"a\rb\rc", "a\rb\rc", "lf"},
      {"caf\xE9 na\xEFve\n", "caf\xEF\xBF\xBD na\xEF\xBF\xBDve\n", "lf"},
      {"\xEF\xBB\xBF"
       "bom\r\n",
       "\xEF\xBB\xBF"
       "bom\r\n",
       "crlf"},
  };
  for (const auto& c : cases) {
    std::string p = t.file("t.txt", c.data);
    auto r = read_text_file(p);
    ASSERT_TRUE(r.ok()) << c.data;
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->lineEnding, c.ending);
    // The size is that of the file on disk, not of the returned text. The line with two invalid
    // bytes has 11 bytes, but its content has 15, as each bad byte becomes a three-byte
    // replacement.
    EXPECT_EQ(r->size, c.data.size());
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The time must match the file's own stat value, so that a caller can later compare the two to
    // notice a change.
    EXPECT_EQ(r->modifiedMs, modified_ms(st));
    EXPECT_EQ(r->path, p);
  }
}

TEST(ReadText, FoldersMissingAndRelativePaths) {
  TempTree t;
  t.dir("d");
  // A link to a folder must give the same "is_dir" answer as the folder, which shows that the
  // check looks at the target.
  t.link("to-d", t.path("d"));
  for (auto p : {t.path("d"), t.path("to-d")}) {
    EXPECT_EQ(native_error_of(read_text_file(p)).code, "is_dir") << p;
    EXPECT_EQ(native_error_of(read_file_bytes(p)).code, "is_dir") << p;
  }
  auto missing = native_error_of(read_text_file(t.path("none.txt")));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, app::tr("native.error.openFile") + ": No such file or directory (os error 2)");
  EXPECT_EQ(native_error_of(read_text_file("a.txt")).code, "invalid");
  // An image path that is a folder fails at the read, not before.
  t.dir("pics.png");
  auto dir_image = native_error_of(read_image_file(t.path("pics.png")));
  EXPECT_EQ(dir_image.code, "io");
  EXPECT_EQ(dir_image.message.rfind(app::tr("native.error.readImage"), 0), 0u);
}

// Metadata says nothing about FIFOs and devices: they are refused, never read.
TEST(ReadText, DevicesAndFifosAreNotRead) {
  TempTree t;
  std::string fifo = t.path("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string fifo_png = t.path("pipe.png");
  ASSERT_EQ(::mkfifo(fifo_png.c_str(), 0600), 0);
  // Opening a FIFO to read normally waits for a writer, and /dev/zero never reaches an end. The
  // reads run on another thread so that the timed wait can notice one that does not return.
  auto done = std::async(std::launch::async, [&] {
    return std::vector<NativeError>{native_error_of(read_text_file(fifo)), native_error_of(read_file_bytes(fifo)),
                                    native_error_of(read_image_file(fifo_png)),
                                    native_error_of(read_text_file("/dev/zero")),
                                    native_error_of(read_file_bytes("/dev/zero"))};
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a read blocked";
  for (const auto& e : done.get()) EXPECT_EQ(e.code, "unsupported") << e.message;
}

// FIFOs, devices and sockets are the "other" kind, and a save to one is refused
// as a read of one is: "not a regular file", the file left as it was.
TEST(ReadText, FifosDevicesAndSocketsAreOtherAndSavesToThemAreRefused) {
  TempTree t;
  const std::string fifo = t.path("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = t.path("s.sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be strictly shorter than the array: the zeroed address then still has a NUL
  // after the copied bytes.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  // Binding alone creates the socket's entry in the file system; no listening or connection is
  // needed for the kind check or the refused save.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string regular = t.file("plain.txt", "x");
  struct Case {
    std::string path;
    const char* kind;
  };
  for (const auto& c :
       std::vector<Case>{{fifo, "other"}, {"/dev/zero", "other"}, {socket_path, "other"}, {regular, "file"}}) {
    auto st = stat_path(c.path);
    ASSERT_TRUE(st.ok()) << c.path;
    ASSERT_TRUE(st->kind) << c.path;
    EXPECT_STREQ(file_kind_word(*st->kind), c.kind) << c.path;
  }
  auto done = std::async(std::launch::async, [&] {
    // Writes to /dev/full fail for lack of space, which would surface as an "io" error. Getting
    // "unsupported" instead shows that the save is refused on the file's type.
    return std::vector<NativeError>{native_error_of(write_text_file(fifo, "data", std::nullopt)),
                                    native_error_of(write_text_file("/dev/full", "data", std::nullopt)),
                                    native_error_of(write_text_file(socket_path, "data", std::nullopt))};
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a save blocked";
  for (const auto& e : done.get()) {
    EXPECT_EQ(e.code, "unsupported") << e.message;
    EXPECT_EQ(e.message, app::tr("native.error.save") + ": not a regular file");
  }
  struct stat after {};
  // A save that put a new file in place of the FIFO would leave a regular file at this path, and
  // lstat looks at the entry itself.
  ASSERT_EQ(::lstat(fifo.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode)) << "the FIFO stays a FIFO";
  ::close(sock);
}

TEST(ReadLimitsGrowth, FileThatGrowsPastTheLimitStopsAtLimitPlusOne) {
  TempTree t;
  std::string p = t.file("grow.bin", std::string(5000, 'a'));
  // Metadata said 10 bytes; the file holds more by the time it is read.
  LimitedRead r = read_regular_file(p, 4096, 10);
  EXPECT_EQ(r.status, LimitedRead::Status::TooLarge);
  EXPECT_EQ(r.data.size(), 4097u);
  // With the limit equal to the real length, all 5000 bytes arrive although only 10 were expected.
  LimitedRead whole = read_regular_file(p, 5000, 10);
  EXPECT_EQ(whole.status, LimitedRead::Status::Ok);
  EXPECT_EQ(whole.data.size(), 5000u);
}

TEST(ReadImage, TypesAndDataUrl) {
  TempTree t;
  auto png = read_image_file(t.file("a.PNG", "abc"));
  ASSERT_TRUE(png.ok());
  // Three bytes encode to four Base64 characters with no padding, two need one "=", and an empty
  // file still gives a valid URL with nothing after the comma. The type comes from the extension
  // in whatever case, not from the content.
  EXPECT_EQ(png->dataUrl, "data:image/png;base64,YWJj");
  EXPECT_EQ(png->size, 3u);
  EXPECT_EQ(read_image_file(t.file("b.jpeg", "ab"))->dataUrl, "data:image/jpeg;base64,YWI=");
  EXPECT_EQ(read_image_file(t.file("c.Tif", ""))->dataUrl, "data:image/tiff;base64,");
  // Unsupported names fail before the disk is touched, even for missing files.
  for (auto name : {"a.jfif", "noext", ".png", "x.png.txt"}) {
    EXPECT_EQ(native_error_of(read_image_file(t.path(name))),
              (NativeError{"unsupported", app::tr("native.error.imageUnsupported")}))
        << name;
  }
  // With a supported extension the name check passes, and the same kind of missing file now
  // reports "not_found".
  EXPECT_EQ(native_error_of(read_image_file(t.path("missing.gif"))).code, "not_found");
  EXPECT_EQ(*image_mime_type("/x/y.svg"), "image/svg+xml");
  EXPECT_EQ(*image_mime_type("/x/y.ico"), "image/x-icon");
}
