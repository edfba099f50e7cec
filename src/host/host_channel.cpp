/*
 * Frames messages from any thread into one queue and delivers them to the page by long polls
 * answered on the main thread, or through a socket whose writer pulls them. The queue, the closed
 * flag and the socket are shared under mu_; the held polls and their counters belong to the main
 * thread and need no lock. Requests are answered and the socket is called with mu_ released.
 * Closing discards the queue and ends both routes.
 */
#include "host/host_channel.h"

#include "host/channel_socket.h"
#include "host/page_guard.h"
#include "host/scheme_response.h"

namespace velmor::host {

namespace {
constexpr unsigned kPollHoldSeconds = 25;
// A soft limit of 1 MiB per answer: a single larger frame still goes out whole.
constexpr size_t kMaxAnswer = 1 << 20;

SchemeReply frames_reply(std::string body) {
  SchemeReply r;
  r.content_type = "application/octet-stream";
  r.body = std::move(body);
  // The page's origin differs from the channel's scheme, so the web view needs this header to let
  // the page read the reply.
  r.headers["Access-Control-Allow-Origin"] = kPageOrigin;
  return r;
}
}  // namespace

HostChannel::~HostChannel() {
  std::shared_ptr<SocketWriter> socket;
  {
    std::lock_guard lk(mu_);
    socket = socket_;
  }
  if (socket) socket->shutdown();
  for (auto& p : parked_) {
    if (p.timer) g_source_remove(p.timer);
    g_object_unref(p.req);
  }
}

bool HostChannel::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool HostChannel::queue(uint8_t kind, std::string_view payload) {
  bool post = false;
  std::shared_ptr<SocketWriter> socket;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    char head[5];
    head[0] = static_cast<char>(kind);
    uint32_t n = static_cast<uint32_t>(payload.size());
    // Lowest byte first: 300 bytes of kind 1 get the header 01 2C 01 00 00.
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    std::string frame;
    frame.reserve(5 + payload.size());
    frame.append(head, 5);
    frame.append(payload);
    queued_ += frame.size();
    frames_.push_back(std::move(frame));
    if (socket_) {
      socket = socket_;
    } else if (!flush_posted_) {
      // One posted flush serves all messages queued before it runs, so a burst does not flood the
      // main loop.
      flush_posted_ = true;
      post = true;
    }
  }
  // After the lock is released, since the writer fetches its frames through take_socket_frames,
  // which takes mu_ itself.
  if (socket) socket->wake();
  if (post) {
    auto host = host_.lock();
    if (!host) return false;
    // The strong pointer keeps the channel alive until the posted flush has run.
    auto self = shared_from_this();
    host->post_main([self] { self->flush(); });
  }
  return true;
}

bool HostChannel::send_bytes(std::string_view bytes) { return queue(1, bytes); }

bool HostChannel::send_json(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced instead of making dump throw.
  return queue(0, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool HostChannel::send_ordered(const nlohmann::ordered_json& value) {
  return queue(0, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Answers the oldest held poll; parked_ must not be empty. Only a 200 uses up a sequence number,
// so empty and closing answers leave no gap for the page. Number 258 is sent as 02 01 and six zero
// bytes.
void HostChannel::answer_front(int status, std::string body) {
  Parked p = parked_.front();
  parked_.pop_front();
  if (p.timer) g_source_remove(p.timer);
  SchemeReply r = frames_reply("");
  r.status = status;
  if (status == 200) {
    std::string seq(8, '\0');
    for (int i = 0; i < 8; ++i) seq[static_cast<size_t>(i)] = static_cast<char>((next_seq_ >> (8 * i)) & 0xff);
    ++next_seq_;
    r.body = seq + body;
  }
  finish_request(p.req, std::move(r));
  g_object_unref(p.req);
}

// The first frame is taken whatever its size, so an oversized one cannot block the queue. With
// 700,000 and 400,000 bytes waiting, the second stays, as the sum exceeds 1,048,576.
std::string HostChannel::take_frames() {
  // Whole frames up to about kMaxAnswer bytes: smaller answers keep both polls busy.
  std::string out;
  while (!frames_.empty() && (out.empty() || out.size() + frames_.front().size() <= kMaxAnswer)) {
    if (out.empty() && frames_.front().size() >= kMaxAnswer) {
      out = std::move(frames_.front());
    } else {
      out += frames_.front();
    }
    queued_ -= frames_.front().size();
    frames_.pop_front();
  }
  return out;
}

void HostChannel::flush() {
  for (;;) {
    std::string body;
    {
      std::lock_guard lk(mu_);
      // Cleared under the same lock that checks the queue, so a message arriving after this check
      // posts a new flush and is not left lying.
      flush_posted_ = false;
      if (parked_.empty() || frames_.empty()) return;
      body = take_frames();
    }
    answer_front(200, std::move(body));
  }
}

void HostChannel::park(WebKitURISchemeRequest* req) {
  bool is_closed;
  std::string body;
  {
    std::lock_guard lk(mu_);
    is_closed = closed_;
    if (!is_closed && !frames_.empty()) body = take_frames();
  }
  // The request is answered after this call returns, so the channel holds its own reference until
  // then.
  parked_.push_back({WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)), ++next_ticket_});
  if (is_closed) {
    answer_front(410, "");
    return;
  }
  if (!body.empty()) {
    // The front poll may be an older one than the poll that just came; flush then serves the
    // others while frames remain.
    answer_front(200, std::move(body));
    flush();
    return;
  }
  while (parked_.size() > 2) answer_front(204, "");
  // A ticket is never reused within the channel, whereas a freed request's address could be.
  uint64_t ticket = parked_.back().ticket;
  struct Expire {
    std::weak_ptr<HostChannel> ch;
    uint64_t ticket;
  };
  parked_.back().timer = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kPollHoldSeconds,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<Expire*>(data);
        if (auto ch = e->ch.lock()) ch->expire(e->ticket);
        return G_SOURCE_REMOVE;
      },
      new Expire{weak_from_this(), ticket}, [](gpointer data) { delete static_cast<Expire*>(data); });  // NOLINT
}

// Answers a poll wherever it stands in the queue. Its timer is not removed here, because the
// callback that is running ends it by its return value.
void HostChannel::expire(uint64_t ticket) {
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->ticket != ticket) continue;
    WebKitURISchemeRequest* req = it->req;
    parked_.erase(it);
    SchemeReply empty = frames_reply("");
    empty.status = 204;
    finish_request(req, std::move(empty));
    g_object_unref(req);
    return;
  }
}

bool HostChannel::attach_socket(std::shared_ptr<SocketWriter> socket) {
  {
    std::lock_guard lk(mu_);
    // had_socket_ stays set after the socket ends, so a second one is refused and the channel goes
    // back to polls. Test and set share one lock, so two callers cannot both succeed.
    if (closed_ || had_socket_) return false;
    had_socket_ = true;
    socket_ = socket;
  }
  // What was queued before the socket came goes out first.
  socket->wake();
  return true;
}

// Only a hint, as things may change once the lock is released; attach_socket checks again.
bool HostChannel::accepts_socket() const {
  std::lock_guard lk(mu_);
  return !closed_ && !had_socket_;
}

std::string HostChannel::take_socket_frames() {
  std::lock_guard lk(mu_);
  if (!socket_ || closed_) return {};
  return take_frames();
}

void HostChannel::socket_ended(const SocketWriter* socket) {
  // What is still queued waits for the page's polls.
  std::lock_guard lk(mu_);
  // Compared first, so a report from a refused socket does not detach the attached one.
  if (socket_.get() == socket) socket_.reset();
}

void HostChannel::close() {
  std::shared_ptr<SocketWriter> socket;
  {
    std::lock_guard lk(mu_);
    // Set before the polls are answered, so no new message can enter and a later poll gets 410 at
    // once.
    closed_ = true;
    frames_.clear();
    socket = socket_;
  }
  if (socket) socket->shutdown();
  notify_closed();
  while (!parked_.empty()) answer_front(410, "");
}

}  // namespace velmor::host
