/*
 * Maps folder names to kernel watch descriptors and translates what the kernel reports about them.
 * watch() and unwatch() run on the caller's thread and edit two maps, name to descriptor and
 * descriptor to names, which mu_ keeps in step. The reader thread sits in run(), drains the
 * inotify descriptor and passes each buffer to dispatch(), which looks up the names and calls the
 * callback. The destructor stops that thread before it closes the descriptors.
 */
#include "workspace/watch/inotify_notifier.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/thread_name.h"

namespace velmor::workspace {

namespace {

// Reads and opens are not requested, so they cause no events. IN_ONLYDIR makes the kernel refuse a
// path that is not a folder.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;

std::string child_path(const std::string& folder, const char* name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

}  // namespace

Result<std::unique_ptr<InotifyNotifier>> InotifyNotifier::create(NotifierCallback callback) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Result<std::unique_ptr<InotifyNotifier>>::fail_text(std::strerror(errno));
  try {
    // No object exists yet to own fd if construction throws, for instance when the thread cannot
    // start, so the handler closes it.
    return std::make_unique<InotifyNotifier>(Key{}, fd, std::move(callback));
  } catch (const std::exception& e) {
    ::close(fd);
    return Result<std::unique_ptr<InotifyNotifier>>::fail_text(e.what());
  }
}

InotifyNotifier::InotifyNotifier(Key, int fd, NotifierCallback callback)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(callback)) {
  thread_ = std::jthread([this](std::stop_token st) {
    set_thread_name("fs-notify");
    run(st);
  });
}

InotifyNotifier::~InotifyNotifier() {
  // The join must come before the closes: the reader could otherwise poll a closed descriptor, or
  // one the system has already reused.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::optional<std::string> InotifyNotifier::watch(const std::string& folder) {
  // Taken before the kernel call, so the reader cannot look up an event of the new descriptor
  // until its name is recorded.
  std::lock_guard lk(mu_);
  int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
  if (wd < 0) return std::string(std::strerror(errno));
  auto old = wd_by_folder_.find(folder);
  // The same name can lead to a new inode after its folder was replaced. It leaves the old
  // descriptor's list, so late events of the old folder are not reported under it.
  if (old != wd_by_folder_.end() && old->second != wd) {
    auto& names = folders_by_wd_[old->second];
    names.erase(std::remove(names.begin(), names.end(), folder), names.end());
  }
  wd_by_folder_[folder] = wd;
  auto& names = folders_by_wd_[wd];
  if (std::find(names.begin(), names.end(), folder) == names.end()) names.push_back(folder);
  return std::nullopt;
}

void InotifyNotifier::unwatch(const std::string& folder) {
  std::lock_guard lk(mu_);
  auto it = wd_by_folder_.find(folder);
  if (it == wd_by_folder_.end()) return;
  int wd = it->second;
  wd_by_folder_.erase(it);
  auto names = folders_by_wd_.find(wd);
  if (names == folders_by_wd_.end()) return;
  names->second.erase(std::remove(names->second.begin(), names->second.end(), folder), names->second.end());
  // Two names for one inode share a descriptor, so the kernel watch ends only with the last name.
  if (names->second.empty()) {
    folders_by_wd_.erase(names);
    ::inotify_rm_watch(fd_, wd);  // fails harmlessly when the kernel already dropped it
  }
}

void InotifyNotifier::report_error(const std::string& text) {
  // A failure that repeats every 250 ms is reported once; a successful read clears the text, so
  // the same failure is reported again afterwards.
  if (text == last_error_) return;
  last_error_ = text;
  NotifierEvent ev;
  ev.type = NotifierEvent::Type::Error;
  ev.error = text;
  callback_(std::move(ev));
}

void InotifyNotifier::run(std::stop_token stop) {
  alignas(struct inotify_event) char buf[64 * 1024];
  // With the eventfd the wait has no time limit; without it (it could not be
  // made) the reader looks for a stop request four times a second.
  std::stop_callback wake(stop, [this] {
    // The eventfd is never read and so stays readable: a stop that arrives between the loop's test
    // and poll() still ends the wait.
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  });
  while (!stop.stop_requested()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, wake_fd_ >= 0 ? 2 : 1, wake_fd_ >= 0 ? -1 : 250);
    if (r < 0) {
      if (errno != EINTR) {
        report_error(std::string("poll: ") + std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      continue;
    }
    if (r == 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    // The descriptor is non-blocking, so reading goes on until EAGAIN says the queue is empty.
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        report_error(std::string("read: ") + std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        break;
      }
      if (n == 0) break;
      last_error_.clear();
      dispatch(buf, static_cast<size_t>(n));
    }
  }
}

void InotifyNotifier::dispatch(const char* buf, size_t len) {
  for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    // Advancing here lets each continue below move on to the next event. A 16-byte header with a
    // 16-byte padded name takes off from 0 to 32.
    off += sizeof(inotify_event) + ev->len;
    // Handled before the lookup, because an overflow belongs to no watch and carries descriptor
    // -1.
    if (ev->mask & IN_Q_OVERFLOW) {
      NotifierEvent out;
      out.type = NotifierEvent::Type::Overflow;
      out.error = "event queue overflow";
      callback_(std::move(out));
      continue;
    }
    // A copy, so that the callback runs without mu_ held.
    std::vector<std::string> folders;
    {
      std::lock_guard lk(mu_);
      auto it = folders_by_wd_.find(ev->wd);
      if (it != folders_by_wd_.end()) folders = it->second;
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (folder gone, or our own rm_watch).
        if (it != folders_by_wd_.end()) {
          for (auto& f : it->second) {
            auto w = wd_by_folder_.find(f);
            // The name is forgotten only while it still points at this descriptor, which spares a
            // newer watch of the same folder.
            if (w != wd_by_folder_.end() && w->second == ev->wd) wd_by_folder_.erase(w);
          }
          folders_by_wd_.erase(it);
        }
        continue;
      }
    }
    if (folders.empty()) continue;
    const bool self = ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
    const bool is_dir = ev->mask & IN_ISDIR;
    NotifierEvent out;
    if (ev->mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
      out.kind = NotifyKind::Remove;
      out.detail = NotifyDetail::Folder;
    } else if (ev->mask & IN_MOVE_SELF) {
      out.kind = NotifyKind::Modify;
      out.detail = NotifyDetail::Name;
    } else if (ev->mask & IN_CREATE) {
      out.kind = NotifyKind::Create;
      out.detail = is_dir ? NotifyDetail::Folder : NotifyDetail::File;
    } else if (ev->mask & IN_DELETE) {
      out.kind = NotifyKind::Remove;
      out.detail = is_dir ? NotifyDetail::Folder : NotifyDetail::File;
    } else if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
      out.kind = NotifyKind::Modify;
      out.detail = NotifyDetail::Name;
    } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      out.kind = NotifyKind::Modify;
      out.detail = NotifyDetail::Data;
    } else if (ev->mask & IN_ATTRIB) {
      out.kind = NotifyKind::Modify;
      out.detail = NotifyDetail::Metadata;
    } else {
      out.kind = NotifyKind::Other;
      out.detail = NotifyDetail::Other;
    }
    // One path per name: with /a and /b leading to the same inode, creating x there yields /a/x
    // and /b/x. An event without a name concerns the folder itself.
    for (auto& f : folders) {
      if (self || ev->len == 0)
        out.paths.push_back(f);
      else
        out.paths.push_back(child_path(f, ev->name));
    }
    callback_(std::move(out));
  }
}

}  // namespace velmor::workspace
