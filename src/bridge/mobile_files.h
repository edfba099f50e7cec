// What a phone may see of the computer's files: only below the working folder
// of a terminal it follows, inside the project folders the preferences name,
// never through a link, never credentials or private keys, and only short
// UTF-8 text. Every refusal is one translated text that never says which rule
// refused.
//
// Paths are compared as the bytes the file system gives ("\" is an ordinary
// name character here and names are case-sensitive). A project root that is
// itself a link (a common ~/Projects) is resolved once, as a root; inside it
// the walk follows no link at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velmor::bridge {

inline constexpr size_t kMobilePathLimit = 4096;
inline constexpr uint64_t kMobileTextLimit = 131072;
inline constexpr size_t kMobileListLimit = 200;

enum class MobileKind { Folder, File };

struct MobileTarget {
  UniqueFd fd;             // read access (a folder: for listing)
  std::string final_path;  // as the kernel names the open file
  struct stat info {};
};

// The project roots as absolute folder texts: trimmed; "~", "~/…" and "~\…"
// against the profile folder; relative texts and texts with a "." or ".."
// component dropped; duplicates dropped.
std::vector<std::string> expand_project_roots(const std::string& profile, const std::vector<std::string>& roots);

// True when a single name is refused: hidden names, SSH key names, names that
// mention credentials, key and keystore extensions (ASCII letters compared
// without case).
bool is_sensitive_file_name(std::string_view name);

// Exact containment of final paths: equal, or the child continues with "/".
bool path_within(std::string_view parent, std::string_view child);

struct MobileResolveInput {
  std::string root;  // the terminal's working folder
  std::string profile;
  std::vector<std::string> project_roots;  // as the preferences hold them
  std::string requested;
  MobileKind kind = MobileKind::File;
  bool allow_empty = false;
};

// The open target, or a refusal (an error whose text is
// "native.error.mobileFileDenied").
Result<MobileTarget> resolve_mobile_path(const MobileResolveInput& in);

struct MobileFileEntry {
  std::string name;
  std::string path;
  bool folder = false;
  uint64_t size = 0;
};
struct MobileFileListing {
  std::string path;
  std::vector<MobileFileEntry> entries;
  bool truncated = false;
};

// Lists a resolved folder: only names that pass the name rule, only real
// folders and files with a single link, at most 200, folders first, then by
// the lower-cased name.
Result<MobileFileListing> list_mobile_folder(const MobileResolveInput& in);

// Reads a resolved file under the reading rules: "native.error.mobileFileDenied"
// or "native.error.mobileTextOnly" on refusal; the text otherwise.
Result<std::string> read_mobile_file(const MobileResolveInput& in);

// The content checks of a read, on what was read (at most limit + 1 bytes).
Status check_mobile_file_content(std::string_view bytes);

}  // namespace velmor::bridge
