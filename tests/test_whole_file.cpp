#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "whole_file.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "whole-file-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A tool's --json FILE as users name it: a file, a link to one, a FIFO
// (or /dev/stdout). Renaming over a link or a FIFO would replace it.
TEST(WholeFile, WritesThroughLinksAndIntoFifosAndReplacesFilesWhole) {
  const fs::path folder = fresh_folder();
  const fs::path file = folder / "out.json";
  ASSERT_TRUE(write_whole_file(file.string(), "first\n"));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_whole_file(file.string(), "second\n"));
  EXPECT_EQ(read_all(file), "second\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const fs::path link = folder / "link.json";
  fs::create_symlink("out.json", link);
  ASSERT_TRUE(write_whole_file(link.string(), "through the link\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_all(file), "through the link\n");

  const fs::path fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reading end open first, so that the write neither blocks nor hangs
  // a test whose writer never opens the FIFO.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(write_whole_file(fifo.string(), "into the fifo\n"));
  char got[64] = {};
  EXPECT_EQ(std::string(
                got, static_cast<std::size_t>(std::max<ssize_t>(0, read(reader, got, sizeof got)))),
            "into the fifo\n");
  close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_FALSE(write_whole_file((folder / "no" / "such.json").string(), "x"));
  fs::remove_all(folder);
}

}  // namespace
