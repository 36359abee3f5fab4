// An emulated IPv4 link between two network namespaces: a TUN device in each,
// addressed point-to-point, with every packet that leaves one device
// delivered to the other after the link's delay, or lost, by a LinkSchedule
// per direction. Any IP traffic crosses it (UDP, TCP), so a kernel without
// a netem qdisc still gets a shaped path. Two threads (one per direction)
// forward until the link is destroyed; the devices vanish with it. Needs
// CAP_NET_ADMIN in both namespaces (root).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "schedule.h"

namespace kiv::linkemu {

struct TunEnd {
  std::string netns;    // a name under /var/run/netns ("ip netns add")
  std::string ifname;   // the TUN device made there (at most 15 characters)
  std::string address;  // its IPv4 address; the other end's is the peer
};

// Creates a TUN device named ifname inside the namespace (IFF_TUN, no packet
// information, non-blocking) and returns its descriptor; closing it removes
// the device. A thread of its own enters the namespace, so the caller's
// threads stay where they are.
Result<int> OpenTun(const std::string& netns, const std::string& ifname);
// Addresses the device point-to-point toward peer_address, sets its MTU and
// brings it up.
Error ConfigureTunEnd(const TunEnd& self, const std::string& peer_address, int mtu);

struct TunLinkOptions {
  TunEnd a, b;
  LinkConfig a_to_b, b_to_a;
  int mtu = 1500;
};

// The path both ways with the same settings: delay = rtt / 2 each way, the
// same loss and rate, and loss sequences that differ by direction.
void Symmetric(TunLinkOptions* options, std::chrono::microseconds rtt, double loss, uint64_t seed,
               uint64_t rate_bytes_per_s = 0, size_t queue_bytes = 0);

class TunLink {
 public:
  enum Direction { kAToB = 0, kBToA = 1 };

  static Result<std::unique_ptr<TunLink>> Start(const TunLinkOptions& options);
  ~TunLink();
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  // Datagrams offered to a direction, lost, overflowed, and delivered so far.
  struct Counters {
    LinkCounters offered;
    uint64_t delivered = 0;
  };
  Counters counters(Direction d) const;

  // New settings for one direction, its loss sequence and counters started
  // afresh (so runs one after another see the same losses). Datagrams
  // already on their way keep their delivery times.
  void Configure(Direction d, const LinkConfig& config);
  // Both directions from options (as Start; the ends stay as they are).
  void Configure(const TunLinkOptions& options);

 private:
  struct Way;
  TunLink() = default;
  void Forward(Way& way);

  std::unique_ptr<Way> ways_[2];
  int stop_fd_ = -1;  // eventfd: readable once the link is stopping
  std::thread threads_[2];
};

}  // namespace kiv::linkemu
