#include "sim/ptyline.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnsim {

// The port's name in dir, the link the host opens: dir/COM<port>.
static std::string LinkPath(const std::string& dir, int port) {
  return dir + "/COM" + std::to_string(port);
}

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
    // EXTPROC makes the kernel report every rate change the host makes to the master's packet
    // mode; a raw host does not notice it. Where the system allows, it is locked on, so that a
    // host that clears the local flags keeps it.
    t.c_lflag = EXTPROC;
    t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS)) | BOTHER | CS8 |
                CREAD | CLOCAL;
    t.c_ispeed = t.c_ospeed = 38400;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ioctl(s, TCSETS2, &t);
    struct termios locked;
    std::memset(&locked, 0, sizeof locked);
    locked.c_lflag = EXTPROC;
    (void)ioctl(s, TIOCSLCKTRMIOS, &locked);
  }
  // An old link (from a simulator that is gone) is replaced; anything else is left alone.
  std::string link = LinkPath(dir, port);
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
  std::string link = LinkPath(dir, port);
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, n) == path) unlink(link.c_str());
}

static std::string LockPath(const std::string& dir, int port) { return LinkPath(dir, port) + ".lock"; }

int LockPort(const std::string& dir, int port, std::string* err) {
  std::string file = LockPath(dir, port);
  // A simulator that gives the port up removes the file while holding its lock; whoever opened
  // that file just before then locks a file that is no longer there, and must start again.
  for (int attempt = 0; attempt < 100; attempt++) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      *err = "cannot create " + file + ": " + std::strerror(errno);
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      char owner[32] = {0};
      ssize_t n = pread(fd, owner, sizeof owner - 1, 0);
      close(fd);
      if (e != EWOULDBLOCK) {
        *err = "cannot lock " + file + ": " + std::strerror(e);
        return -1;
      }
      std::string who = n > 0 ? std::string(owner, strcspn(owner, "\n")) : std::string();
      *err = "COM" + std::to_string(port) + " in " + dir + " is in use by another varnsim" +
             (who.empty() ? std::string() : " (process " + who + ")");
      return -1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // Without the process id the lock holds all the same; only a refusal says less.
      std::string pid = std::to_string(getpid()) + "\n";
      (void)!ftruncate(fd, 0);
      (void)!pwrite(fd, pid.data(), pid.size(), 0);
      return fd;
    }
    close(fd);
  }
  *err = "cannot lock " + file + ": it keeps being replaced";
  return -1;
}

void UnlockPort(const std::string& dir, int port, int lock) {
  if (lock < 0) return;
  unlink(LockPath(dir, port).c_str());
  close(lock);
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
  t.c_lflag &= EXTPROC;  // kept: the simulator's end learns of rate changes through it
  t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS)) | BOTHER | CS8 | CREAD |
              CLOCAL;
  t.c_ispeed = t.c_ospeed = baud;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return ioctl(fd, TCSETS2, &t) == 0;
}
}  // namespace varnsim
