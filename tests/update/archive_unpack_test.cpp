/*
 * Tests the update unpacker against archives built on the fly. A well-formed package must unpack
 * with its special mode bits dropped and its links kept inside the target. An archive that would
 * write outside the target, holds a special file, or is not a gzip tar must raise UnpackError and
 * leave no new target folder. Each case gets its own TempDir, so a leftover from one case cannot
 * hide a failure in another.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive_builder.hpp"
#include "support/temp_dir.hpp"
#include "update/archive_unpack.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using Kind = ArchiveMember::Kind;

TEST(ArchiveUnpackTest, UnpacksFoldersFilesAndInnerLinks) {
  TempDir dir;
  const fs::path archive = dir.path() / "p.tar.gz";
  write_tar_gz(archive,
               {{"bin/", "", Kind::dir, "", 0755},
                {"bin/quorvan-desktop", "#!/bin/sh\n", Kind::file, "", 04755},
                {"lib/libq.so.1", "lib", Kind::file},
                {"lib/libq.so", "", Kind::symlink, "libq.so.1"},
                {"resources/locales/en_US.json", "{}", Kind::file},
                {"resources/copy.json", "", Kind::hardlink, "resources/locales/en_US.json"},
                {"resources/up", "", Kind::symlink, "../lib/libq.so.1"}});
  const fs::path out = dir.path() / "app.new";
  update::unpack_tar_gz(archive, out);
  EXPECT_EQ(read_file(out / "bin/quorvan-desktop"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((out / "bin/quorvan-desktop").c_str(), &st), 0);
  // The archive gives mode 04755. The 07777 mask keeps the special bits, so a set-user-id bit that
  // survived unpacking would show up here.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-user-id bits are dropped";
  EXPECT_EQ(fs::read_symlink(out / "lib/libq.so"), "libq.so.1");
  EXPECT_EQ(read_file(out / "resources/copy.json"), "{}");
  // resources/up climbs one level but resolves to lib/libq.so.1 inside the target. Reading through
  // it gives "lib", so a relative link is accepted when its resolved target stays inside.
  EXPECT_EQ(read_file(out / "resources/up"), "lib");
}

struct Escape {
  const char* name;
  std::vector<ArchiveMember> members;
};

TEST(ArchiveUnpackTest, RefusesMembersThatLeaveTheFolder) {
  // In the write-through-a-link case, data is a link to the folder itself, so the next member's
  // path passes through a link. It must be refused even though it would resolve inside the target.
  const Escape cases[] = {
      {"parent step", {{"bin/ok", "x"}, {"../evil", "x"}}},
      {"inner parent step", {{"bin/../../evil", "x"}}},
      {"absolute path", {{"/tmp/quorvan-evil", "x"}}},
      {"absolute link", {{"bin/link", "", Kind::symlink, "/etc/passwd"}}},
      {"link leading up", {{"bin/link", "", Kind::symlink, "../../outside"}}},
      {"write through a link", {{"data", "", Kind::symlink, "."}, {"data/file", "x"}}},
      {"hard link outside", {{"bin/hard", "", Kind::hardlink, "../outside"}}},
      {"hard link absolute", {{"bin/hard", "", Kind::hardlink, "/etc/passwd"}}},
      {"fifo", {{"bin/pipe", "", Kind::fifo}}},
      {"device", {{"bin/null", "", Kind::char_device}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path archive = dir.path() / "p.tar.gz";
    write_tar_gz(archive, c.members);
    // The target sits in an extra box folder, so a single parent step from it lands in box/evil,
    // which is checked below, rather than in the TempDir root.
    const fs::path out = dir.path() / "box" / "app.new";
    fs::create_directories(out.parent_path());
    EXPECT_THROW(update::unpack_tar_gz(archive, out), update::UnpackError) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "box" / "evil")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/quorvan-evil")) << c.name;
  }
}

TEST(ArchiveUnpackTest, RefusesWhatIsNotAGzipTar) {
  TempDir dir;
  write_file(dir.path() / "p.tar.gz", "plain text, not an archive");
  EXPECT_THROW(update::unpack_tar_gz(dir.path() / "p.tar.gz", dir.path() / "out"),
               update::UnpackError);
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  fs::create_directories(dir.path() / "exists");
  write_tar_gz(dir.path() / "ok.tar.gz", {{"a", "x"}});
  // An existing target is refused instead of being merged into, and it is left where it was.
  EXPECT_THROW(update::unpack_tar_gz(dir.path() / "ok.tar.gz", dir.path() / "exists"),
               update::UnpackError);
  EXPECT_TRUE(fs::exists(dir.path() / "exists"));
}

}  // namespace
}  // namespace quorvan::testing
