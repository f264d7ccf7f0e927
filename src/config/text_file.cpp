#include "config/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "common/text.hpp"

namespace tavrin::config {

namespace {

constexpr const char* kTooLarge = "larger than 1 MiB";

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path, AcceptedFiles accepted) {
  // The C call would silently read the file named by the text before the NUL.
  if (path.native().find('\0') != std::string::npos) {
    return unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  // Without O_NONBLOCK, opening a FIFO that nobody writes to would block the load forever; once open,
  // reads block again so a pipe with a writer is read to its end, and one without reads as empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(std::error_code(errno, std::generic_category()).message());
  {
    // Asked of the open descriptor: the path may name another file by now.
    struct stat st {};
    std::string refused;
    if (::fstat(fd, &st) != 0) {
      refused = std::error_code(errno, std::generic_category()).message();
    } else if (accepted == AcceptedFiles::kRegular && S_ISDIR(st.st_mode)) {
      refused = std::error_code(EISDIR, std::generic_category()).message();
    } else if (accepted == AcceptedFiles::kRegular && !S_ISREG(st.st_mode)) {
      refused = "not a regular file";
    } else if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxTextFileSize) {
      refused = kTooLarge;  // without reading a byte of it
    }
    if (!refused.empty()) {
      ::close(fd);
      return unexpected(refused);
    }
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return unexpected(std::error_code(err, std::generic_category()).message());
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxTextFileSize) {
      ::close(fd);
      return unexpected(std::string(kTooLarge));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (utf8_lossy(text) != text) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace tavrin::config
