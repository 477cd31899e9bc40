/*
 * Keeps an epoll instance in step with a wanted list of descriptors. Normalise() gives a list the
 * sorted, duplicate-free form the rest relies on. Update() answers from the held or refused list
 * where it can; otherwise Reconcile() sends the differences to the kernel through Control().
 */
#include "DescriptorSet.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace halvorn::host {

namespace {

std::uint32_t EpollEvents(std::uint32_t pollEvents) {
  std::uint32_t events = 0;
  if (pollEvents & POLLIN) events |= EPOLLIN;
  if (pollEvents & POLLOUT) events |= EPOLLOUT;
  if (pollEvents & POLLPRI) events |= EPOLLPRI;
  return events;
}

}  // namespace

std::unique_ptr<DescriptorSet> DescriptorSet::Create() {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DescriptorSet>(new DescriptorSet(fd));
}

DescriptorSet::~DescriptorSet() { close(fd_); }

void DescriptorSet::Normalise(std::vector<Member>& members) {
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.fd < b.fd; });
  std::size_t out = 0;
  // Compacts in place: `out` never passes `i`, so no unread entry is overwritten. {3 OUT}, {5 IN},
  // {5 OUT} becomes {3 OUT}, {5 IN|OUT}.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (out > 0 && members[out - 1].fd == members[i].fd) {
      members[out - 1].events |= members[i].events;
    } else {
      members[out++] = members[i];
    }
  }
  members.resize(out);
}

bool DescriptorSet::Update(const std::vector<Member>& wanted, bool verify) {
  if (!verify && wanted == members_) return true;
  // An empty `refused_` means no refusal is on record, so an empty `wanted` must not match it.
  if (!refused_.empty() && wanted == refused_) return false;
  if (Reconcile(wanted, verify)) {
    refused_.clear();
    return true;
  }
  refused_ = wanted;
  return false;
}

// Walks both sorted lists in step: with 3, 5, 8 held and 5, 9 wanted, 3 goes, 5 stays, 8 goes, 9
// is added.
bool DescriptorSet::Reconcile(const std::vector<Member>& wanted, bool verify) {
  std::vector<Member> held;
  held.reserve(wanted.size());
  bool complete = true;
  auto old = members_.begin();
  for (const Member& member : wanted) {
    // Gone from the list: out of the set (a closed descriptor left it already).
    for (; old != members_.end() && old->fd < member.fd; ++old) Control(EPOLL_CTL_DEL, *old);
    const bool known = old != members_.end() && old->fd == member.fd;
    bool ok;
    if (known && old->events == member.events && !verify) {
      ok = true;
    } else if (known) {
      // The number may now be another file, which epoll does not hold yet.
      ok = Control(EPOLL_CTL_MOD, member) || (errno == ENOENT && Control(EPOLL_CTL_ADD, member));
    } else {
      ok = Control(EPOLL_CTL_ADD, member) || (errno == EEXIST && Control(EPOLL_CTL_MOD, member));
    }
    if (known) ++old;
    if (ok) {
      // A refused member is left out, so a later list that has it tries to add it again.
      held.push_back(member);
    } else {
      complete = false;
    }
  }
  for (; old != members_.end(); ++old) Control(EPOLL_CTL_DEL, *old);
  // Replaced only after the walk, since `old` points into `members_`.
  members_ = std::move(held);
  return complete;
}

bool DescriptorSet::Control(int op, const Member& member) {
  epoll_event event{};
  event.events = EpollEvents(member.events);
  event.data.fd = member.fd;
  return epoll_ctl(fd_, op, member.fd, &event) == 0;
}

}  // namespace halvorn::host
