// The waiting room of a socket server: connections that have not
// authenticated yet (TLS handshake, request, hello) hold a ticket here, apart
// from the slots of authenticated clients. The room is bounded in all and per
// source address; a newcomer that finds it full pushes out the oldest ticket
// of its own address when that address is at its share, and otherwise the
// oldest ticket of the address that holds the most (of those that hold as
// many, the one whose ticket is oldest). So a flood from one address only ever
// displaces itself, and a fresh peer always gets a place. A ticket whose
// connection has shown it is more than a bare socket (its TLS handshake done)
// goes only after every ticket that has not: a flood of half-done handshakes
// from many addresses pushes out its own kind, not the phone that has
// finished its handshake and is sending its request.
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
    // The connection has got past its first step (the TLS handshake): it is
    // pushed out only once no ticket that has not is left.
    void advance() {
      if (auto gate = gate_.lock()) gate->advance(id_);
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
          auto own_fresh = fresh_.find(source);
          victim = own_fresh != fresh_.end() ? *own_fresh->second.begin() : *own->second.begin();
        } else if (entries_.size() >= total_) {
          victim = oldest_of_fullest(fresh_.empty() ? by_source_ : fresh_);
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
      fresh_[source].insert(id);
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
  using BySource = std::map<std::string, std::set<uint64_t>>;

  // The oldest ticket of the sources that hold the most in `sources`.
  static uint64_t oldest_of_fullest(const BySource& sources) {
    const std::set<uint64_t>* pick = nullptr;
    for (const auto& [address, ids] : sources) {
      if (ids.empty()) continue;
      if (!pick || ids.size() > pick->size() || (ids.size() == pick->size() && *ids.begin() < *pick->begin()))
        pick = &ids;
    }
    return pick ? *pick->begin() : 0;
  }

  static void forget(BySource& sources, const std::string& source, uint64_t id) {
    auto s = sources.find(source);
    if (s == sources.end()) return;
    s->second.erase(id);
    if (s->second.empty()) sources.erase(s);
  }

  void erase_locked(std::map<uint64_t, Entry>::iterator it) {
    forget(by_source_, it->second.source, it->first);
    forget(fresh_, it->second.source, it->first);
    entries_.erase(it);
  }

  void advance(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) forget(fresh_, it->second.source, id);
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
  BySource by_source_;
  BySource fresh_;  // the tickets not advanced yet, by source
  uint64_t next_id_ = 1;
  size_t peak_ = 0;
};

}  // namespace velmor
