// Files served from a directory: GET and HEAD of regular files whose canonical path lies
// inside the canonical root; everything else looks like a missing file.
#include "manager_impl.h"
#include "static_path.h"
#include "text_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace httpkit {

namespace {

enum class FileRefusal { None, NotFound, OverTotal };

// The whole file, or nullopt with the reason when it is no readable regular file of at
// most `max_size` bytes or would not fit in `room`. Opened without blocking and looked
// at before any read: opening a FIFO for reading would otherwise wait for a writer, and
// reading it, a device or a huge file would hold the polling thread.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size, std::size_t room,
                                             FileRefusal& why) {
  why = FileRefusal::NotFound;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const auto size = static_cast<std::uint64_t>(regular ? st.st_size : 0);
  if (regular && size > room) {
    why = size > max_size ? FileRefusal::NotFound : FileRefusal::OverTotal;
  } else if (regular) {
    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);  // a file that shrank meanwhile is served as it now is
    out = std::move(data);
    why = FileRefusal::None;
  }
  ::close(fd);
  return out;
}

}  // namespace

void Manager::serve_static(ConnId c, const Request& req, const std::string& root) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || conn->phase != Phase::Http) return;
  constexpr std::string_view not_found = "Not Found";
  const bool head = req.method() == "HEAD";
  if (!head && req.method() != "GET") {
    impl_->write_reply(conn, 405, "Allow: GET, HEAD\r\n", 0, {});
    return;
  }
  auto path = detail::percent_decode(req.uri());
  std::optional<std::string> file;
  FileRefusal why = FileRefusal::NotFound;
  const Limits& lim = impl_->limits;
  const std::size_t room =
      std::min(lim.max_static_file_bytes, lim.max_total_bytes - std::min(lim.max_total_bytes, impl_->total_bytes));
  if (path) {
    if (auto full = detail::static_file_path(root, *path))
      file = read_regular_file(*full, lim.max_static_file_bytes, room, why);
  }
  if (why == FileRefusal::OverTotal) {
    impl_->write_reply(conn, 503, "", 0, {});
    return;
  }
  if (!file) {
    impl_->write_reply(conn, 404, "", not_found.size(), not_found);
    return;
  }
  std::string headers = "Content-Type: ";
  headers.append(detail::content_type_for(*path)).append("\r\n");
  impl_->write_reply(conn, 200, headers, file->size(), *file);  // HEAD: the head alone
}

}  // namespace httpkit
