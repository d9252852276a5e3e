/*
 * Writes whole files through a temporary file in the same directory that is then renamed over the
 * target, and reads whole files into a string. Each failure throws std::system_error carrying the
 * errno and the path.
 */
#include "common/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace common {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content, bool owner_only) {
  // Example: for "/etc/a.conf" from process 1234 this is "/etc/.a.conf.tmp1234". It sits in the
  // same directory so that the rename stays on one filesystem.
  const auto temporary = path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()));
  const mode_t mode = owner_only ? 0600 : 0644;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("Cannot create", temporary);
  if (owner_only) ::fchmod(fd, 0600);  // the umask must not widen or narrow it
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // close and unlink may change errno, so the write error is saved and put back before it is
      // thrown.
      int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      errno = saved;
      throw_errno("Cannot write", temporary);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The data goes to disk before the rename, so a crash after the rename cannot leave a short file
  // under the real name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throw_errno("Cannot flush", temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throw_errno("Cannot replace", path);
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream need not set errno when it fails, so 0 is reported as ENOENT.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "Cannot open " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace common
