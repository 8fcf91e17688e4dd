/*
 * Reads the file in chunks of up to 4096 bytes until read() returns 0, so it needs no size in
 * advance.
 */
#include "runtime/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace runtime {

FileRead readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno == ENOENT ? 0 : errno};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close() may itself set errno, so the reason for the failed read is kept first.
      int err = errno;
      ::close(fd);
      return {std::nullopt, err};
    }
  }
  ::close(fd);
  return {std::move(text), 0};
}

}  // namespace runtime
