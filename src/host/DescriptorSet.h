// A set of descriptors that one descriptor of its own stands for: an epoll
// instance, readable while any member is ready for what it is watched for.
// The combined loop hands it to the runtime's loop, so that the runtime's own
// wait also ends when one of Qt's descriptors is ready (CombinedLoop.cpp).
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace halvorn::host {

class DescriptorSet {
 public:
  // One member: a descriptor and poll(2)'s event bits (POLLIN, POLLOUT,
  // POLLPRI; errors and hang-ups are always reported).
  struct Member {
    int fd;
    std::uint32_t events;
    bool operator==(const Member& other) const { return fd == other.fd && events == other.events; }
  };

  // Null, with errno set, when the kernel refuses an epoll instance.
  static std::unique_ptr<DescriptorSet> Create();
  ~DescriptorSet();
  DescriptorSet(const DescriptorSet&) = delete;
  DescriptorSet& operator=(const DescriptorSet&) = delete;

  int fd() const { return fd_; }

  // Makes the set hold exactly `wanted` (sorted by descriptor, one entry per
  // descriptor, as Normalise() leaves it). When the list equals the last one
  // and `verify` is false, costs no system call. Caveat: a descriptor closed
  // and its number reused for another file looks unchanged, while epoll
  // dropped the old file and never saw the new one; `verify` asks the kernel
  // about every member (one epoll_ctl each) and mends such entries.
  //
  // Returns false when epoll refuses a member (a regular file, a descriptor
  // not open): the set is then not what was asked for. The same list is
  // refused again without system calls until it changes.
  bool Update(const std::vector<Member>& wanted, bool verify);

  // Sorts by descriptor and merges the entries of one descriptor.
  static void Normalise(std::vector<Member>& members);

 private:
  explicit DescriptorSet(int fd) : fd_(fd) {}
  bool Reconcile(const std::vector<Member>& wanted, bool verify);
  // epoll_ctl with `op` for one member; false with errno on failure.
  bool Control(int op, const Member& member);

  int fd_;
  std::vector<Member> members_;  // what epoll holds, as far as we know
  std::vector<Member> refused_;  // the last list epoll refused
};

}  // namespace halvorn::host
