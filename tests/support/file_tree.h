#pragma once
// What a folder holds, for tests that must show a run left it alone: every entry below `root`
// (links not followed) with its mode, owner, modification time and, for a file, its size and a hash
// of its bytes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace vellora::test {

inline std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      what += std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
    }
    tree[fs::relative(e.path(), root).string()] = what;
  }
  return tree;
}

}  // namespace vellora::test
