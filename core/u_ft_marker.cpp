#include "core/u_ft_marker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {

bool AddFtReadMarker(const std::string& name) {
  // The object stays empty; only its name matters.
  const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno == EEXIST;
}

bool TakeFtReadMarker(const std::string& name) { return shm_unlink(name.c_str()) == 0; }

void RemoveFtReadMarker(const std::string& name) { shm_unlink(name.c_str()); }

bool FtReadMarkerExists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // Someone else's marker we may not open is still a raised marker.
  return errno == EACCES;
}

}  // namespace korvel
