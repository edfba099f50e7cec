/*
 * Connects command names to the file functions. A body reads its named arguments from the
 * invocation, calls the matching function and turns the returned Result into an Answer, usually
 * through ordered_answer. Shared state is fetched per call through inv.state: the FindCache for
 * fs_find, and the PrefsState for the two folder listings.
 */
#include "workspace/files/commands.h"

#include "workspace/files/file_items.h"
#include "workspace/files/file_read.h"
#include "workspace/files/file_stat.h"
#include "workspace/files/file_write.h"
#include "workspace/files/find_cache.h"
#include "workspace/files/folder_browser.h"
#include "workspace/files/folder_listing.h"
#include "prefs/prefs_state.h"

namespace velmor::files {

using app::Answer;
using app::Invocation;

namespace {

// Answers keep each record's member order.
template <class T>
Answer ordered_answer(Result<T> r) {
  // Takes the Result by value so that its error or value can be moved out. monostate stands for
  // success with nothing to report, as from trash_item, and is answered as JSON null.
  if (!r.ok()) return Answer::fail(std::move(r).take_error());
  if constexpr (std::is_same_v<T, std::monostate>)
    return Answer::json(nullptr);
  else
    return Answer::ordered(nlohmann::ordered_json(std::move(r).value()));
}

}  // namespace

void register_commands(app::Dispatcher& d) {
  d.set_body("fs_stat", [](Invocation& inv) { return ordered_answer(stat_path(inv.text("path"))); });
  d.set_body("fs_read_text", [](Invocation& inv) { return ordered_answer(read_text_file(inv.text("path"))); });
  d.set_body("fs_read_image", [](Invocation& inv) { return ordered_answer(read_image_file(inv.text("path"))); });
  // The bytes are answered raw instead of as JSON, so this body handles the error itself and moves
  // the buffer on.
  d.set_body("fs_read_bytes", [](Invocation& inv) {
    auto r = read_file_bytes(inv.text("path"));
    if (!r.ok()) return Answer::fail(std::move(r).take_error());
    return Answer::raw(std::move(r).value());
  });
  d.set_body("fs_write_text", [](Invocation& inv) {
    return ordered_answer(write_text_file(inv.text("path"), inv.text("content"), inv.opt_u64("expectedModifiedMs")));
  });
  d.set_body("fs_create_dir", [](Invocation& inv) { return ordered_answer(create_dir(inv.text("path"))); });
  d.set_body("fs_create_file", [](Invocation& inv) { return ordered_answer(create_file(inv.text("path"))); });
  d.set_body("fs_copy", [](Invocation& inv) { return ordered_answer(copy_item(inv.text("from"), inv.text("to"))); });
  d.set_body("fs_rename",
             [](Invocation& inv) { return ordered_answer(rename_item(inv.text("from"), inv.text("to"))); });
  d.set_body("fs_trash", [](Invocation& inv) { return ordered_answer(trash_item(inv.text("path"))); });
  d.set_body("fs_list_dir",
             [](Invocation& inv) { return ordered_answer(list_folder(inv.text("path"), inv.opt_u64("limit"))); });
  d.set_body("fs_find", [](Invocation& inv) {
    auto cache = inv.state<FindCache>();
    return ordered_answer(cache->find(inv.text("root"), inv.text("query"), inv.opt_u64("limit")));
  });
  // A search on a fresh index takes a millisecond or two: the caller's thread
  // may run it instead of handing it to a task and back.
  d.set_quick_body("fs_find", [](Invocation& inv) -> std::optional<Answer> {
    auto found = inv.state<FindCache>()->find_if_ready(inv.text("root"), inv.text("query"), inv.opt_u64("limit"));
    if (!found) return std::nullopt;
    return ordered_answer(std::move(*found));
  });
  d.set_body("list_dirs", [](Invocation& inv) {
    // Two steps can fail here, the listing and its conversion to JSON. The first error is returned
    // directly, the second goes through ordered_answer.
    auto listing = browse_folders(*inv.state<prefs::PrefsState>(), inv.opt_text("path"));
    if (!listing.ok()) return Answer::fail(std::move(listing).take_error());
    return ordered_answer(dir_listing_to_json(*listing));
  });
  d.set_body("list_repo_dirs", [](Invocation& inv) {
    auto listing = scan_repo_dirs(*inv.state<prefs::PrefsState>());
    if (!listing.ok()) return Answer::fail(std::move(listing).take_error());
    return ordered_answer(repo_listing_to_json(*listing));
  });
}

}  // namespace velmor::files
