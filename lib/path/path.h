// A small path model: root, directory components, name and extension. Both
// '/' and '\' separate components; drive roots ("D:"), the UNC prefix, the
// device prefix and "scheme:" roots are recognised. Nothing is resolved
// against the file system.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::path {

struct PathComponents {
  std::string root;
  std::vector<std::string> directories;
  std::string name;       // last component without its extension
  std::string extension;  // with its leading '.', or empty

  // Composes the text again, always writing '/' as the separator.
  std::string ToString() const;
};

std::string GetRoot(const std::string& path);
std::string GetExtension(const std::string& path);
PathComponents Parse(const std::string& path);

// The text of b taken relative to a. Join("/", name) is the canonical form of
// dataset and attribute names: "x", "/x", "x/" and "//x" all become "/x".
std::string Join(const std::string& a, const std::string& b);

}  // namespace nimbrel::path
