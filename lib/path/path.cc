#include "lib/path/path.h"

namespace nimbrel::path {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr char kUncPrefix[] = "\\\\";

bool IsDriveRoot(const std::string& root) {
  return root.size() == 2 && IsLetter(root[0]) && root[1] == ':';
}

}  // namespace

std::string GetRoot(const std::string& path) {
  if (path.empty()) return std::string();
  if (path.compare(0, 4, kDevicePrefix) == 0) return path.substr(0, 4);
  if (path.compare(0, 2, kUncPrefix) == 0) return path.substr(0, 2);
  if (path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' && IsSeparator(path[2]))
    return path.substr(0, 2);
  if (path[0] == '/') return "/";
  // A scheme root: two or more letters, ':' and a separator that is not the
  // last character.
  size_t letters = 0;
  while (letters < path.size() && IsLetter(path[letters])) ++letters;
  if (letters >= 2 && letters + 2 < path.size() && path[letters] == ':' &&
      IsSeparator(path[letters + 1]))
    return path.substr(0, letters + 1);
  return std::string();
}

std::string GetExtension(const std::string& path) {
  if (path.size() <= 1) return std::string();
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  // Walk back from the last remaining character, never looking at the first.
  for (size_t i = end; i-- > 1;) {
    if (IsSeparator(path[i])) return std::string();
    if (path[i] == '.') {
      if (IsSeparator(path[i - 1])) return std::string();
      return path.substr(i, end - i);
    }
  }
  return std::string();
}

PathComponents Parse(const std::string& path) {
  PathComponents components;
  components.root = GetRoot(path);
  components.extension = GetExtension(path);

  size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1])) --end;
  end -= components.extension.size();

  std::string current;
  for (size_t i = components.root.size(); i < end; ++i) {
    if (IsSeparator(path[i])) {
      // Repeated separators make no empty components.
      if (!current.empty()) components.directories.push_back(std::move(current));
      current.clear();
    } else {
      current += path[i];
    }
  }
  components.name = std::move(current);
  return components;
}

std::string PathComponents::ToString() const {
  std::string text;
  size_t next_directory = 0;
  const bool has_directory = !directories.empty();
  auto take_first_directory = [&]() -> const std::string& {
    next_directory = 1;
    return directories[0];
  };

  if (IsDriveRoot(root)) {
    text = root;
    if (has_directory) text += "/" + take_first_directory();
  } else if (root == kUncPrefix) {
    text = root;
    if (has_directory) text += take_first_directory();
  } else if (root == kDevicePrefix) {
    // The device prefix is only written together with a first directory.
    if (has_directory) text = root + take_first_directory();
  } else if (root.size() >= 3) {  // a scheme root such as "vol:"
    text = root + "/";
    if (has_directory) text += "/" + take_first_directory();
  } else if (root == "/") {
    text = "/";
    if (has_directory) text += take_first_directory();
  } else if (has_directory) {
    text = take_first_directory();
  }

  for (size_t i = next_directory; i < directories.size(); ++i) text += "/" + directories[i];

  if (name.empty() && extension.empty()) return text;
  if (!text.empty() && text.back() != '/') text += '/';
  text += name;
  text += extension;
  return text;
}

std::string Join(const std::string& a, const std::string& b) {
  PathComponents joined = Parse(a);
  const PathComponents tail = Parse(b);
  // a is always taken as a directory.
  if (!joined.name.empty() || !joined.extension.empty())
    joined.directories.push_back(joined.name + joined.extension);
  // b is taken relative to a: a drive, UNC, device or scheme root becomes a
  // component of its own, the root "/" is dropped.
  if (tail.root.size() >= 2 && tail.root[0] != '/') joined.directories.push_back(tail.root);
  for (const std::string& directory : tail.directories)
    if (!directory.empty()) joined.directories.push_back(directory);
  joined.name = tail.name;
  joined.extension = tail.extension;
  return joined.ToString();
}

}  // namespace nimbrel::path
