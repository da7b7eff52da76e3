#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli/locations.h"
#include "cli/worker.h"

namespace {

// Directory part of a path, with its trailing '/', or empty when the path has none.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The directory of /proc/self/exe; failing that, the directory of argv[0] made absolute when
// it has one; else the first directory of PATH holding a program of that name; else empty.
std::string FindProgramDir(const char* argv0) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string dir = DirectoryOf(exe);
    if (!dir.empty()) return dir;
  }
  std::string self = argv0 != nullptr ? argv0 : "";
  std::string dir = DirectoryOf(self);
  if (!dir.empty()) {
    if (dir[0] == '/') return dir;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    return std::string(cwd) + "/" + dir;
  }
  const char* path = getenv("PATH");
  if (self.empty() || path == nullptr) return std::string();
  std::string list = path;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(':', begin);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(begin, end - begin);
    if (!entry.empty()) {
      if (entry.back() != '/') entry += '/';
      if (IsExecutableFile(entry + self)) return entry[0] == '/' ? entry : DirectoryOf(entry + self);
    }
    begin = end + 1;
  }
  return std::string();
}

std::string ChipListPath(const std::string& programDir) {
  const std::string candidates[] = {programDir + "chiplist.txt", "/etc/varnflash/chiplist.txt",
                                    programDir + "../share/varnflash/chiplist.txt"};
  for (const std::string& path : candidates) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
  }
  return candidates[0];
}

std::string ResultDir(const std::string& programDir) {
  const char* dir = getenv("VARNFLASH_RESULT_DIR");
  if (dir == nullptr || *dir == '\0') return programDir;
  std::string path = dir;
  return path.back() == '/' ? path : path + "/";
}
