// The mobile file rules on a temporary tree: links, hard links, names,
// sizes, text checks, path forms, listing limits and a linked project root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/i18n.h"
#include "bridge/mobile_files.h"

using namespace velmor;
using namespace velmor::bridge;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is closed and flushed when the statement ends and the next line
// sees the whole file. Binary mode keeps the exact bytes, on which the content rules depend.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct MobileFiles : ::testing::Test {
  fs::path base;
  fs::path home;
  fs::path app;  // the terminal's folder, inside ~/Projects (a link to real-projects)

  MobileFiles() {
    app::set_current_locale("en");
    char tmpl[] = "/tmp/velmor-mobile-files-XXXXXX";
    base = ::mkdtemp(tmpl);
    home = base / "home";
    fs::create_directories(base / "real-projects" / "app" / "src");
    // "app" and "App" have to be two folders, which takes a case-sensitive file system; the
    // sibling check rests on it.
    fs::create_directories(base / "real-projects" / "App");
    fs::create_directories(home);
    fs::create_directory_symlink(base / "real-projects", home / "Projects");
    app = home / "Projects" / "app";
    write(app / "README.md", "hello\n");
    write(app / "src" / "main.c", "int main;\n");
    write(base / "real-projects" / "App" / "other.txt", "sibling\n");
    write(base / "outside.txt", "outside\n");
  }
  ~MobileFiles() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // An empty root stands for `app`, which is reached through the Projects link. Tests change
  // single fields of the result to try other roots.
  MobileResolveInput input(const std::string& requested, const fs::path& root = {}) {
    MobileResolveInput in;
    in.root = (root.empty() ? app : root).string();
    in.profile = home.string();
    in.project_roots = {"~/Projects"};
    in.requested = requested;
    return in;
  }
  std::string read(const std::string& requested) {
    auto r = read_mobile_file(input(requested));
    return r ? "ok:" + *r : error_text(r.error());
  }
  std::vector<std::string> names(const std::string& requested = "") {
    auto r = list_mobile_folder(input(requested));
    std::vector<std::string> out;
    if (!r) return {"error:" + error_text(r.error())};
    for (auto& e : r->entries) out.push_back(e.name);
    return out;
  }
};

// Both are the English texts, so they match because the fixture sets the locale. Refusals for
// links, names and roots share the first one, so a caller cannot tell which rule applied.
const std::string kDenied = "File unavailable for mobile access.";
const std::string kTextOnly = "Only text files up to 128 KiB are supported.";

TEST_F(MobileFiles, NameRule) {
  // Case is ignored, and the telling part may stand at the start (id_rsa), at the end (.pem) or
  // inside the name (token).
  for (const char* refused : {".env", ".git", "id_rsa", "ID_RSA.pub", "id_ed25519.pub", "id_ecdsa_sk", "a.PEM",
                              "server.key", "store.keystore", "vault.KDBX", "my-Credentials.txt", "apiToken.json",
                              "service_account.json", "Private-Key.txt", "x.p12", "x.pfx", "SECRETS"})
    EXPECT_TRUE(is_sensitive_file_name(refused)) << refused;
  // Near misses mark the borders: "id_rs" is one letter short, "a.pem.txt" does not end in the key
  // extension, and "key" has no dot before it.
  for (const char* passes : {"", "id_rs", "id_ed2551", "pem.txt", "keys.md", "a.pem.txt", "README.md", "key"})
    EXPECT_FALSE(is_sensitive_file_name(passes)) << passes;
}

TEST_F(MobileFiles, ProjectRootsExpandAndDropWhatCannotBeUsed) {
  // Ten entries become four, in order of first appearance. Blanks around an entry and a final
  // slash go, and the backslash in "~\Work" counts as a separator. "/srv/code/" so equals the
  // later "/srv/code", which is dropped as a duplicate, like the second "~/Projects".
  EXPECT_EQ(expand_project_roots("/home/u", {" ~ ", "~/Projects", "~\\Work", "/srv/code/", "rel/path", "", "/a/../b",
                                             "/a/./b", "/srv/code", "~/Projects"}),
            (std::vector<std::string>{"/home/u", "/home/u/Projects", "/home/u/Work", "/srv/code"}));
}

TEST_F(MobileFiles, PathForms) {
  // "src/../README.md" would lead back to a readable file, yet it is refused. A leading "./" is
  // refused too, although "/./" further inside a path passes below.
  for (const char* refused : {"../outside.txt", "src/../README.md", "./README.md", "/README.md", "C:README.md",
                              "src\\main.c", ".env", "src/.hidden"})
    EXPECT_EQ(read(refused), kDenied) << refused;
  for (const char* same : {"src//main.c", "src/./main.c", "src/main.c"})
    EXPECT_EQ(read(same), "ok:int main;\n") << same;
  EXPECT_EQ(read(""), kDenied);
  // 4096 bytes may pass, 4097 never do.
  std::string path = "README.md";
  while (path.size() + 2 <= 4096) path += "/.";
  while (path.size() < 4096) path += "/";
  // "README.md" has 9 bytes; "/." added 2043 times gives 4095, and one "/" fills the last byte.
  // These endings still mean the same file, so length alone separates the next two results.
  ASSERT_EQ(path.size(), 4096u);
  EXPECT_EQ(read(path), "ok:hello\n");
  EXPECT_EQ(read(path + "/"), kDenied);
}

TEST_F(MobileFiles, LinksAreNeverFollowedOrListed) {
  fs::create_symlink(base / "outside.txt", app / "out.txt");
  fs::create_symlink(app / "README.md", app / "in.txt");
  fs::create_directory_symlink(app / "src", app / "src-link");
  // A case-variant sibling (a different folder here) reached through a link.
  fs::create_symlink(base / "real-projects" / "App" / "other.txt", app / "other.txt");
  for (const char* refused : {"out.txt", "in.txt", "src-link/main.c", "other.txt"})
    EXPECT_EQ(read(refused), kDenied) << refused;
  auto listed = list_mobile_folder(input("src-link"));
  EXPECT_FALSE(listed);
  EXPECT_EQ(names(), (std::vector<std::string>{"src", "README.md"}));
  // With the project itself as the root, its sibling whose name differs only
  // in case is another folder and is refused.
  auto sibling = input("", base / "real-projects" / "App");
  sibling.project_roots = {(base / "real-projects" / "app").string()};
  EXPECT_FALSE(list_mobile_folder(sibling));
  sibling.root = (base / "real-projects" / "app").string();
  // The counterpart passes with the same project root, so the refusal above comes from the folder
  // and not from the setup.
  EXPECT_TRUE(list_mobile_folder(sibling));
}

TEST_F(MobileFiles, HardLinksFifosAndRootsOutsideTheProjects) {
  write(app / "shared.txt", "two names\n");
  // Both names now share one inode with a link count of two, so the first name is refused as well
  // as the added one.
  fs::create_hard_link(app / "shared.txt", app / "shared2.txt");
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so a reader
  // that opened it that way would hang.
  ASSERT_EQ(::mkfifo((app / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read("shared.txt"), kDenied);
  EXPECT_EQ(read("pipe"), kDenied);
  EXPECT_EQ(names(), (std::vector<std::string>{"src", "README.md"}));
  // The profile folder itself, and anything outside the project roots.
  EXPECT_EQ(error_text(list_mobile_folder(input("", home)).error()), kDenied);
  EXPECT_EQ(error_text(list_mobile_folder(input("", base)).error()), kDenied);
  auto none = input("README.md");
  // A relative root is dropped on expansion, which leaves no project root; then even an ordinary
  // file is refused.
  none.project_roots = {"relative/only"};
  EXPECT_FALSE(read_mobile_file(none));
}

TEST_F(MobileFiles, ContentRules) {
  write(app / "full.txt", std::string(131072, 'a'));
  write(app / "over.txt", std::string(131073, 'a'));
  // The length is passed because the literal holds zero bytes and would otherwise end after "h".
  write(app / "utf16.txt", std::string("h\0i\0", 4));
  write(app / "esc.txt", "color \x1b[31m");
  // A lone 0xE9 before a line feed is not valid UTF-8. It gives the general refusal, while the
  // control bytes in the two files before it give the text-only message.
  write(app / "latin1.txt", "caf\xe9\n");
  // The marker is an END line in the middle of the text, so checking the first line or looking for
  // BEGIN would not find it.
  write(app / "notes.txt", "see:\n-----END RSA PRIVATE KEY-----\nend\n");
  write(app / "putty2.txt", "PuTTY-User-Key-File-2: ssh-rsa\n");
  write(app / "putty3.txt", "PuTTY-User-Key-File-3: ssh-ed25519\n");
  write(app / "empty.txt", "");
  write(app / "tabs.txt", "a\tb\r\n\x7f\xc3\xa9");
  EXPECT_EQ(read("full.txt").size(), 3u + 131072u);
  EXPECT_EQ(read("over.txt"), kDenied);
  EXPECT_EQ(read("utf16.txt"), kTextOnly);
  EXPECT_EQ(read("esc.txt"), kTextOnly);
  EXPECT_EQ(read("latin1.txt"), kDenied);
  EXPECT_EQ(read("notes.txt"), kDenied);
  EXPECT_EQ(read("putty2.txt"), kDenied);
  EXPECT_EQ(read("putty3.txt"), kDenied);
  EXPECT_EQ(read("empty.txt"), "ok:");
  EXPECT_EQ(read("tabs.txt"), "ok:a\tb\r\n\x7f\xc3\xa9");
  EXPECT_EQ(read("src"), kDenied);
  EXPECT_EQ(error_text(list_mobile_folder(input("README.md")).error()), kDenied);
}

TEST_F(MobileFiles, ListingLimitOrderAndPaths) {
  fs::create_directories(app / "many");
  for (int i = 0; i < 200; ++i) write(app / "many" / ("f" + std::to_string(i)), "");
  auto exactly = list_mobile_folder(input("many"));
  ASSERT_TRUE(exactly);
  EXPECT_EQ(exactly->entries.size(), 200u);
  EXPECT_FALSE(exactly->truncated);
  // This is the 201st visible file, one past the limit of 200: the list keeps its size and the
  // flag reports the rest.
  write(app / "many" / "f200", "");
  write(app / "many" / ".hidden", "");
  auto over = list_mobile_folder(input("many"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->entries.size(), 200u);
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->entries[0].path.substr(0, 5), "many/");

  fs::create_directories(app / "mix" / "zdir");
  write(app / "mix" / "b", "");
  write(app / "mix" / "B", "");
  write(app / "mix" / "a", "12345");
  auto mix = list_mobile_folder(input("mix"));
  ASSERT_TRUE(mix);
  ASSERT_EQ(mix->entries.size(), 4u);
  // Folders come before files, so "zdir" leads in spite of its name.
  EXPECT_EQ(mix->entries[0].name, "zdir");
  EXPECT_TRUE(mix->entries[0].folder);
  EXPECT_EQ(mix->entries[1].name, "a");
  EXPECT_EQ(mix->entries[1].size, 5u);
  // "b" and "B" compare equal without case and their order is left open, so both are lowered
  // before the check.
  EXPECT_EQ(std::string(1, static_cast<char>(std::tolower(mix->entries[2].name[0]))), "b");
  EXPECT_EQ(std::string(1, static_cast<char>(std::tolower(mix->entries[3].name[0]))), "b");
  auto top = list_mobile_folder(input(""));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->path, "");
  for (auto& e : top->entries) EXPECT_EQ(e.path, e.name);
}

TEST_F(MobileFiles, ALinkedProjectRootIsResolvedOnceAsARoot) {
  // The terminal may name its folder through the link or by its real path.
  EXPECT_EQ(read("README.md"), "ok:hello\n");
  // The root is given by its real path while the project roots still say "~/Projects", so both
  // sides have to be resolved before they are compared.
  EXPECT_TRUE(read_mobile_file(input("README.md", base / "real-projects" / "app")));
  // A link below the root is never a way in, even to the same place.
  fs::create_directory_symlink(base / "real-projects" / "app", base / "real-projects" / "app-link");
  EXPECT_FALSE(read_mobile_file(input("README.md", home / "Projects" / "app-link")));
}

}  // namespace
