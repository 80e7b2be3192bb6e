#include "whole_file.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool write_into(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Where the text belongs: a link's target (the link stays), else the path.
fs::path target_of(const fs::path& path) {
  std::error_code error;
  fs::path target = path;
  for (int hops = 0; hops < 40 && fs::is_symlink(target, error); ++hops) {
    const fs::path next = fs::read_symlink(target, error);
    if (error) {
      break;
    }
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

}  // namespace

bool write_whole_file(const std::string& path, const std::string& text) {
  const fs::path target = target_of(path);
  std::error_code error;
  const fs::file_status status = fs::status(target, error);
  // A device or a FIFO (/dev/stdout, a pipe) is written into: renaming a
  // file over it would replace the device itself.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return write_into(target, text);
  }
  const fs::path tmp = target.string() + ".tmp";
  if (!write_into(tmp, text)) {
    fs::remove(tmp, error);
    return false;
  }
  if (fs::exists(status)) {
    fs::permissions(tmp, status.permissions(), error);  // the file keeps its mode
  }
  if (std::rename(tmp.string().c_str(), target.string().c_str()) != 0) {
    fs::remove(tmp, error);
    return false;
  }
  return true;
}
