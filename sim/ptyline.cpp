#include "sim/ptyline.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnsim {

int OpenLine(const std::string& dir, int port, int* master, int* slave, std::string* path,
             std::string* err) {
  *master = *slave = -1;
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    *err = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    if (m >= 0) close(m);
    return 0;
  }
  char name[128];
  if (ptsname_r(m, name, sizeof name) != 0) {
    *err = "cannot name the pseudo-terminal";
    close(m);
    return 0;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    *err = std::string("cannot open ") + name + ": " + std::strerror(errno);
    close(m);
    return 0;
  }
  struct termios2 t;
  if (ioctl(s, TCGETS2, &t) == 0) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS)) | BOTHER | CS8 |
                CREAD | CLOCAL;
    t.c_ispeed = t.c_ospeed = 38400;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ioctl(s, TCSETS2, &t);
  }
  // An old link (from a simulator that is gone) is replaced; anything else is left alone.
  std::string link = dir + "/COM" + std::to_string(port);
  struct stat st;
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *err = link + " exists and is not a link";
      close(s);
      close(m);
      return 0;
    }
    unlink(link.c_str());
  }
  if (symlink(name, link.c_str()) != 0) {
    *err = "cannot create " + link + ": " + std::strerror(errno);
    close(s);
    close(m);
    return 0;
  }
  int fl = fcntl(m, F_GETFL);
  fcntl(m, F_SETFL, fl | O_NONBLOCK);
  *master = m;
  *slave = s;
  *path = name;
  return 1;
}

void RemoveLine(const std::string& dir, int port, const std::string& path) {
  std::string link = dir + "/COM" + std::to_string(port);
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, n) == path) unlink(link.c_str());
}

uint32_t HostBaud(int master) {
  struct termios2 t;
  if (ioctl(master, TCGETS2, &t) != 0) return 0;
  if (t.c_ospeed) return t.c_ospeed;
  static const struct { unsigned code; uint32_t rate; } table[] = {
      {B4800, 4800},   {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
      {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
      {B921600, 921600}};
  for (const auto& e : table)
    if ((t.c_cflag & CBAUD) == e.code) return e.rate;
  return 0;
}

}  // namespace varnsim

namespace varnsim {
int SetRawBaud(int fd, uint32_t baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS)) | BOTHER | CS8 | CREAD |
              CLOCAL;
  t.c_ispeed = t.c_ospeed = baud;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return ioctl(fd, TCSETS2, &t) == 0;
}
}  // namespace varnsim
