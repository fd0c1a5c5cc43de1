#include "util/open_beneath.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvan {
namespace {
namespace fs = std::filesystem;
using quorvan::testing::read_file;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

using Opener = std::function<UniqueFd(int, const fs::path&, int, mode_t)>;

class OpenBeneathTest : public ::testing::Test {
 protected:
  OpenBeneathTest() {
    write_file(root / "dir" / "f.txt", "inside");
    write_file(outside / "f.txt", "outside");
    fs::create_symlink(outside, root / "out-link");
    fs::create_symlink("dir", root / "in-link");
    fs::create_symlink(root / "dir", root / "absolute-link");
    fs::create_symlink("dir/f.txt", root / "relative-link.txt");
  }
  std::string read_beneath(const Opener& open, const fs::path& relative) {
    const UniqueFd fd = open(root_fd.get(), relative, O_RDONLY, 0);
    return fd ? read_all(fd.get()) : "errno " + std::to_string(errno);
  }
  TempDir temp;
  fs::path root = temp.path() / "root";
  fs::path outside = temp.path() / "outside";
  UniqueFd root_fd = [this] {
    fs::create_directories(root);
    return open_root(root);
  }();
};

TEST_F(OpenBeneathTest, LinksOutAreRefusedAndLinksInsideFollowed) {
  const Opener beneath = [](int fd, const fs::path& p, int f, mode_t m) {
    return open_beneath(fd, p, f, m);
  };
  const Opener walk = [](int fd, const fs::path& p, int f, mode_t m) {
    return open_beneath_by_walk(fd, p, f, m);
  };
  const std::string exdev = "errno " + std::to_string(EXDEV);
  const std::string eloop = "errno " + std::to_string(ELOOP);
  const std::string enotdir = "errno " + std::to_string(ENOTDIR);
  const struct {
    const char* path;
    std::string beneath;  // openat2
    std::string walk;     // the fallback: every link refused
  } cases[] = {
      {"dir/f.txt", "inside", "inside"},
      {"./dir/f.txt", "inside", "inside"},
      {"out-link/f.txt", exdev, enotdir},
      {"../outside/f.txt", exdev, exdev},
      {"dir/../../outside/f.txt", exdev, exdev},
      {"in-link/f.txt", "inside", enotdir},
      // An absolute link is refused even when it points inside.
      {"absolute-link/f.txt", exdev, enotdir},
      {"relative-link.txt", "inside", eloop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read_beneath(beneath, c.path), c.beneath);
    EXPECT_EQ(read_beneath(walk, c.path), c.walk);
  }
  EXPECT_FALSE(open_beneath(root_fd.get(), outside / "f.txt", O_RDONLY));
  EXPECT_EQ(errno, EXDEV);
}

TEST_F(OpenBeneathTest, ReplaceFileAtReplacesALinkAndKeepsItsTarget) {
  const UniqueFd dir = open_beneath(root_fd.get(), "dir", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir);
  fs::create_symlink(outside / "f.txt", root / "dir" / "g.txt");
  replace_file_at(dir.get(), "g.txt", "new", 0600);
  EXPECT_EQ(read_file(outside / "f.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(root / "dir" / "g.txt"));
  EXPECT_EQ(read_file(root / "dir" / "g.txt"), "new");
  replace_file_at(dir.get(), "f.txt", "again", 0644);  // an ordinary file
  EXPECT_EQ(read_file(root / "dir" / "f.txt"), "again");
  EXPECT_EQ(fs::status(root / "dir" / "f.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "dir")) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

// Both ways of opening hold while a folder of the path is exchanged with a
// link leading out, as fast as the machine allows.
TEST_F(OpenBeneathTest, SwapRaceNeverLeadsOut) {
  fs::create_symlink(outside, root / "swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (root / "dir").c_str(), AT_FDCWD, (root / "swap").c_str(),
                  RENAME_EXCHANGE);
    }
  });
  for (int i = 0; i < 5000; ++i) {
    for (const auto& fd : {open_beneath(root_fd.get(), "dir/f.txt", O_RDONLY),
                           open_beneath_by_walk(root_fd.get(), "dir/f.txt", O_RDONLY)}) {
      if (!fd) continue;
      const std::string text = read_all(fd.get());
      ASSERT_EQ(text, "inside") << "attempt " << i;
    }
  }
  stop = true;
  swapper.join();
}

}  // namespace
}  // namespace quorvan
