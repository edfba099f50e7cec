// The waiting room of a socket server: connections that have not
// authenticated yet (TLS handshake, request, hello) hold a ticket here, apart
// from the slots of authenticated clients. The room is bounded in all and per
// source address; a newcomer that finds it full pushes out the oldest ticket
// of its own address when that address is at its share, and otherwise the
// oldest ticket of the address that holds the most. So a flood from one
// address only ever displaces itself, and a fresh peer always gets a place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmor {

class PeerGate : public std::enable_shared_from_this<PeerGate> {
 public:
  class Ticket {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (auto gate = gate_.lock()) gate->leave(id_);
    }
    // What closes the connection when it is pushed out; replaced as the
    // connection changes hands (TLS handshake, then its HTTP session). Runs
    // on the thread that admitted the newcomer, outside the gate's lock.
    void on_evict(std::function<void()> fn) {
      std::lock_guard lk(mu_);
      evict_ = std::move(fn);
    }

   private:
    friend class PeerGate;
    Ticket(std::weak_ptr<PeerGate> gate, uint64_t id) : gate_(std::move(gate)), id_(id) {}
    void evict() {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        fn.swap(evict_);
      }
      if (fn) fn();
    }
    std::weak_ptr<PeerGate> gate_;
    const uint64_t id_;
    std::mutex mu_;
    std::function<void()> evict_;
  };

  // `on_quiet` runs (outside the lock) when the room empties after having
  // held at least `burst` tickets: the moment to give memory back.
  PeerGate(size_t total, size_t per_source, std::function<void()> on_quiet = {}, size_t burst = 32)
      : total_(total ? total : 1),
        per_source_(per_source ? per_source : 1),
        on_quiet_(std::move(on_quiet)),
        burst_(burst) {}

  // A ticket for a connection from `source`, pushing out whoever must go.
  std::shared_ptr<Ticket> enter(const std::string& source) {
    std::vector<std::shared_ptr<Ticket>> gone;
    std::shared_ptr<Ticket> ticket;
    {
      std::lock_guard lk(mu_);
      for (;;) {
        auto own = by_source_.find(source);
        uint64_t victim = 0;
        if (own != by_source_.end() && own->second.size() >= per_source_) {
          victim = *own->second.begin();
        } else if (entries_.size() >= total_) {
          const std::set<uint64_t>* heaviest = nullptr;
          for (auto& [address, ids] : by_source_)
            if (!heaviest || ids.size() > heaviest->size()) heaviest = &ids;
          if (heaviest && !heaviest->empty()) victim = *heaviest->begin();
        }
        if (victim == 0) break;
        auto it = entries_.find(victim);
        if (auto held = it->second.ticket.lock()) gone.push_back(std::move(held));
        erase_locked(it);
      }
      const uint64_t id = next_id_++;
      ticket = std::shared_ptr<Ticket>(new Ticket(weak_from_this(), id));
      entries_.emplace(id, Entry{source, ticket});
      by_source_[source].insert(id);
      if (entries_.size() > peak_) peak_ = entries_.size();
    }
    for (auto& t : gone) t->evict();
    return ticket;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string source;
    std::weak_ptr<Ticket> ticket;
  };

  void erase_locked(std::map<uint64_t, Entry>::iterator it) {
    auto s = by_source_.find(it->second.source);
    if (s != by_source_.end()) {
      s->second.erase(it->first);
      if (s->second.empty()) by_source_.erase(s);
    }
    entries_.erase(it);
  }

  void leave(uint64_t id) {
    bool quiet = false;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(id);
      if (it != entries_.end()) erase_locked(it);
      if (entries_.empty() && peak_ >= burst_) {
        peak_ = 0;
        quiet = true;
      }
    }
    if (quiet && on_quiet_) on_quiet_();
  }

  const size_t total_;
  const size_t per_source_;
  const std::function<void()> on_quiet_;
  const size_t burst_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // by age: the smallest id is the oldest
  std::map<std::string, std::set<uint64_t>> by_source_;
  uint64_t next_id_ = 1;
  size_t peak_ = 0;
};

}  // namespace velmor
