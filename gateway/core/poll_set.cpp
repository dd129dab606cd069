#include "core/poll_set.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace gw {

namespace {

std::uint32_t epoll_events(short events) {
  std::uint32_t out = 0;
  if (events & POLLIN) out |= EPOLLIN;
  if (events & POLLOUT) out |= EPOLLOUT;
  return out;
}

}  // namespace

PollSet::PollSet() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

PollSet::~PollSet() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool PollSet::watch(Entry& entry, int fd, short events) {
  if (fd < 0 || events == 0) {
    fd = -1;
    events = 0;
  }
  if (entry.fd == fd && entry.events == events) return true;
  if (epoll_fd_ < 0) return fd < 0;
  if (entry.fd >= 0 && entry.fd != fd) {
    auto owner = owners_.find(entry.fd);
    // A number this entry no longer owns was closed and given to another object's socket,
    // whose registration stays.
    if (owner != owners_.end() && owner->second == &entry) {
      // ENOENT or EBADF: the socket was closed since, and left the set by itself.
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.fd, nullptr);
      owners_.erase(owner);
    }
  }
  entry = Entry{};
  if (fd < 0) return true;
  epoll_event ev{};
  ev.events = epoll_events(events);
  ev.data.fd = fd;
  // ADD for a socket new to the set; MOD when this entry watched it already, or when the
  // number of a socket closed while watched still names its old registration.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 &&
      (errno != EEXIST || ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0)) {
    return false;
  }
  owners_[fd] = &entry;
  entry = Entry{fd, events};
  return true;
}

void PollSet::collect(std::vector<int>& ready) {
  if (!waited_) take_events(0);
  waited_ = false;
  ready.swap(ready_);
  ready_.clear();
}

bool PollSet::add_wake(int fd) {
  if (epoll_fd_ < 0 || fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  wake_fd_ = fd;
  return true;
}

void PollSet::wait(int ms) {
  take_events(ms);
  waited_ = true;
}

void PollSet::take_events(int ms) {
  ready_.clear();
  if (epoll_fd_ < 0) return;
  // One call with room for every socket watched: the sockets are level-triggered, so a
  // second call would report the same ones again.
  events_.resize(std::max<std::size_t>(owners_.size() + 1, 16));
  int n;
  do {
    n = ::epoll_wait(epoll_fd_, events_.data(), static_cast<int>(events_.size()), ms);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    const int fd = events_[static_cast<std::size_t>(i)].data.fd;
    if (fd != wake_fd_) ready_.push_back(fd);
  }
  std::sort(ready_.begin(), ready_.end());
}

}  // namespace gw
