#include "host/host_channel.h"

#include "host/gtk_host.h"

namespace velmor::host {

namespace {
constexpr unsigned kPollHoldSeconds = 25;

SchemeReply frames_reply(std::string body) {
  SchemeReply r;
  r.content_type = "application/octet-stream";
  r.body = std::move(body);
  r.headers["Access-Control-Allow-Origin"] = kPageOrigin;
  return r;
}
}  // namespace

HostChannel::~HostChannel() {
  if (parked_) g_object_unref(parked_);
}

bool HostChannel::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool HostChannel::queue(uint8_t kind, std::string_view payload) {
  bool post = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    char head[5];
    head[0] = static_cast<char>(kind);
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    frames_.append(head, 5);
    frames_.append(payload);
    if (!flush_posted_) {
      flush_posted_ = true;
      post = true;
    }
  }
  if (post) {
    auto host = host_.lock();
    if (!host) return false;
    auto self = shared_from_this();
    host->post_main([self] { self->flush(); });
  }
  return true;
}

bool HostChannel::send_bytes(std::string_view bytes) { return queue(1, bytes); }

bool HostChannel::send_json(const nlohmann::json& value) {
  return queue(0, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void HostChannel::flush() {
  std::string body;
  {
    std::lock_guard lk(mu_);
    flush_posted_ = false;
    if (!parked_ || frames_.empty()) return;
    body.swap(frames_);
  }
  WebKitURISchemeRequest* req = parked_;
  parked_ = nullptr;
  finish_request(req, frames_reply(std::move(body)));
  g_object_unref(req);
}

void HostChannel::park(WebKitURISchemeRequest* req) {
  bool is_closed;
  std::string body;
  {
    std::lock_guard lk(mu_);
    is_closed = closed_;
    if (!is_closed && !frames_.empty()) body.swap(frames_);
  }
  if (is_closed) {
    SchemeReply gone = frames_reply("");
    gone.status = 410;
    finish_request(req, gone);
    return;
  }
  if (!body.empty()) {
    finish_request(req, frames_reply(std::move(body)));
    return;
  }
  if (parked_) {
    // One poll at a time: release the older one empty.
    SchemeReply empty = frames_reply("");
    empty.status = 204;
    finish_request(parked_, empty);
    g_object_unref(parked_);
  }
  parked_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  uint64_t gen = ++generation_;
  std::weak_ptr<HostChannel> weak = weak_from_this();
  struct Expire {
    std::weak_ptr<HostChannel> ch;
    uint64_t gen;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kPollHoldSeconds,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<Expire*>(data);
        if (auto ch = e->ch.lock()) ch->expire(e->gen);
        return G_SOURCE_REMOVE;
      },
      new Expire{weak, gen}, [](gpointer data) { delete static_cast<Expire*>(data); });  // NOLINT
}

void HostChannel::expire(uint64_t generation) {
  if (!parked_ || generation != generation_) return;
  SchemeReply empty = frames_reply("");
  empty.status = 204;
  WebKitURISchemeRequest* req = parked_;
  parked_ = nullptr;
  finish_request(req, empty);
  g_object_unref(req);
}

void HostChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    frames_.clear();
  }
  if (parked_) {
    SchemeReply gone = frames_reply("");
    gone.status = 410;
    WebKitURISchemeRequest* req = parked_;
    parked_ = nullptr;
    finish_request(req, gone);
    g_object_unref(req);
  }
}

}  // namespace velmor::host
