// Stands in for a downloaded installer: writes, in one line to $HOME/installer-ran, its argv[0],
// the file /proc/self/exe resolves to (how an AppImage finds itself to mount) and that file's mode.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int, char** argv) {
  char exe[PATH_MAX] = {};
  struct stat st {};
  if (!::realpath("/proc/self/exe", exe) || ::stat("/proc/self/exe", &st) != 0) return 2;
  const char* home = std::getenv("HOME");
  if (!home) return 2;
  const std::string marker = std::string(home) + "/installer-ran";
  const std::string partial = marker + ".part";
  FILE* f = std::fopen(partial.c_str(), "w");
  if (!f) return 2;
  std::fprintf(f, "%s %s %o\n", argv[0], exe, static_cast<unsigned>(st.st_mode & 07777));
  // Whole or not at all, for the test that waits on it.
  if (std::fclose(f) != 0 || std::rename(partial.c_str(), marker.c_str()) != 0) return 2;
  return 0;
}
