/*
 * Checks how SkillInitializer copies skill folders into the user's library. sync_builtin_skills
 * compares each builtin skill with its library copy by fingerprint and copies through a staging
 * folder. It backs up user-changed copies and logs one reason per copy. sync_workspace_skills
 * copies skills from a project workspace folder, which find_project_skills_dir locates by walking
 * up from a start directory. Each test builds its folders in a TempDir and inspects the log
 * through LogCapture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skill/store/library_layout.hpp"
#include "skill/store/skill_fingerprint.hpp"
#include "skill/store/skill_initializer.hpp"
#include "skill_library_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::read_file;
using quorvan::testing::ScopedEnv;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;
using testing::LogCapture;
using testing::write_skill;

using Names = std::vector<std::string>;

// Fixture with two builtin skills. pdf has a script and a reference, and xlsx has a script in a
// nested folder, so tests can tell fingerprinted files from files outside the fingerprint.
class SkillSyncTest : public ::testing::Test {
 protected:
  SkillSyncTest() {
    write_skill(builtin_ / "pdf", "pdf", "PDF tools",
                {{"scripts/extract.py", "print('pdf')\n"}, {"references/guide.md", "guide\n"}});
    write_skill(builtin_ / "xlsx", "xlsx", "Spreadsheets", {{"scripts/lib/cells.py", "x = 1\n"}});
  }

  // A fresh initializer is built for each call, so everything carried between syncs lives on disk
  // (library copies, install record, backups) and not in the object. No workspace folder is given.
  SkillInitializer initializer() {
    return SkillInitializer(SkillFolders{builtin_, std::nullopt, library_});
  }

  TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ must stay above these paths. The
  // resources/builtin/skills layout matches what the default constructor derives from
  // QUORVAN_RESOURCES_DIR in DefaultFoldersComeFromTheResourcesFolder.
  fs::path builtin_ = tmp_.path() / "resources" / "builtin" / "skills";
  fs::path library_ = tmp_.path() / "home" / "skills";
};

TEST_F(SkillSyncTest, CopiesMissingSkillsAndLeavesIdenticalCopiesAlone) {
  LogCapture log;
  // The first sync copies both skills, reported as pdf then xlsx, and logs each with the reason
  // "missing".
  EXPECT_EQ(initializer().sync_builtin_skills(), (Names{"pdf", "xlsx"}));
  EXPECT_EQ(read_file(library_ / "pdf" / "references" / "guide.md"), "guide\n");
  EXPECT_EQ(read_file(library_ / "xlsx" / "scripts" / "lib" / "cells.py"), "x = 1\n");
  EXPECT_TRUE(
      log.contains("Synced builtin skill: pdf → " + (library_ / "pdf").string() + " (missing)"));
  // A second sync finds matching fingerprints and copies nothing.
  EXPECT_EQ(initializer().sync_builtin_skills(), Names{});
  // Nothing was left in the staging folder, and nothing was backed up.
  EXPECT_TRUE(fs::is_empty(library_staging_dir(library_)));
  EXPECT_FALSE(fs::exists(library_backup_dir(library_)));
}

// Each case starts from the library left by the previous one, changes one thing, and states which
// skills must be copied and which reason must be logged.
TEST_F(SkillSyncTest, ReasonsFollowTheFingerprint) {
  initializer().sync_builtin_skills();
  struct Case {
    const char* what;
    std::function<void()> change;
    Names copied;
    const char* reason;
  };
  // References are outside the fingerprint, so editing guide.md copies nothing and logs no reason.
  // A one-byte script change or a new nested script does trigger a copy.
  const std::vector<Case> cases = {
      {"reference edit in the source",
       [&] { write_file(builtin_ / "pdf" / "references" / "guide.md", "new guide\n"); },
       {},
       nullptr},
      {"one byte of a script",
       [&] { write_file(builtin_ / "pdf" / "scripts" / "extract.py", "print('pdF')\n"); },
       {"pdf"},
       "(builtin_updated)"},
      {"a script added in a nested folder",
       [&] { write_file(builtin_ / "xlsx" / "scripts" / "lib" / "more.py", "y = 2\n"); },
       {"xlsx"},
       "(builtin_updated)"},
      {"library copy without SKILL.md",
       [&] { fs::remove(library_ / "pdf" / "SKILL.md"); },
       {"pdf"},
       "(no_skill_md)"},
      {"library copy deleted", [&] { fs::remove_all(library_ / "xlsx"); }, {"xlsx"}, "(missing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    LogCapture log;
    EXPECT_EQ(initializer().sync_builtin_skills(), c.copied);
    if (c.reason) EXPECT_TRUE(log.contains(c.reason)) << log.text();
    // After every case the pdf fingerprints match, including the first, where the differing
    // reference file does not count.
    EXPECT_EQ(compute_fingerprint(builtin_ / "pdf"), compute_fingerprint(library_ / "pdf"));
  }
}

// Only visible folders that hold a manifest count as skills: .cache is hidden, notes has no
// SKILL.md, and loose.md is a file.
TEST_F(SkillSyncTest, HiddenFoldersAndFoldersWithoutManifestAreNeverCopied) {
  write_skill(builtin_ / ".cache", "cache");
  write_file(builtin_ / "notes" / "README.md", "no manifest\n");
  write_file(builtin_ / "loose.md", "a file\n");
  EXPECT_EQ(initializer().sync_builtin_skills(), (Names{"pdf", "xlsx"}));
  EXPECT_FALSE(fs::exists(library_ / ".cache"));
  EXPECT_FALSE(fs::exists(library_ / "notes"));
}

// The user edits the library copy's manifest and adds a file, then the builtin script changes. The
// sync first moves the old copy into one backup folder whose name starts with the skill name and a
// hyphen. It then replaces the copy wholesale, which drops mine.md.
TEST_F(SkillSyncTest, UserChangedCopyIsBackedUpBeforeReplacement) {
  initializer().sync_builtin_skills();
  write_file(library_ / "pdf" / "SKILL.md", "---\nname: pdf\ndescription: mine\n---\nMy notes\n");
  write_file(library_ / "pdf" / "references" / "mine.md", "keep me\n");
  write_file(builtin_ / "pdf" / "scripts" / "extract.py", "print('v2')\n");

  EXPECT_EQ(initializer().sync_builtin_skills(), Names{"pdf"});
  EXPECT_EQ(read_file(library_ / "pdf" / "scripts" / "extract.py"), "print('v2')\n");
  EXPECT_FALSE(fs::exists(library_ / "pdf" / "references" / "mine.md"));
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(library_backup_dir(library_))) {
    backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].filename().string().starts_with("pdf-"));
  EXPECT_NE(read_file(backups[0] / "SKILL.md").find("My notes"), std::string::npos);
  EXPECT_EQ(read_file(backups[0] / "references" / "mine.md"), "keep me\n");
}

// Added files alone count as a user change. The sync logs "files added" and keeps those files in
// the backup.
TEST_F(SkillSyncTest, FilesTheUserAddedAreBackedUpLikeEdits) {
  initializer().sync_builtin_skills();
  write_file(library_ / "pdf" / "assets" / "logo.svg", "<svg/>\n");
  write_file(library_ / "pdf" / "references" / "notes.md", "my notes\n");
  write_file(builtin_ / "pdf" / "scripts" / "extract.py", "print('v2')\n");

  LogCapture log;
  EXPECT_EQ(initializer().sync_builtin_skills(), Names{"pdf"});
  EXPECT_TRUE(log.contains("Backed up changed builtin skill copy (files added)")) << log.text();
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(library_backup_dir(library_))) {
    backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0] / "assets" / "logo.svg"), "<svg/>\n");
  EXPECT_EQ(read_file(backups[0] / "references" / "notes.md"), "my notes\n");
  EXPECT_EQ(read_file(library_ / "pdf" / "scripts" / "extract.py"), "print('v2')\n");
}

// The files this update adds reach the library only with the copy that the later script change
// triggers. Because the library copy still matches what was installed, that copy makes no backup.
TEST_F(SkillSyncTest, FilesAddedByTheBuiltinUpdateAreNotTheUsers) {
  initializer().sync_builtin_skills();
  // The update adds a reference and an asset and changes a script; the
  // library copy is as installed.
  write_file(builtin_ / "pdf" / "references" / "more.md", "more\n");
  write_file(builtin_ / "pdf" / "assets" / "logo.svg", "<svg/>\n");
  initializer().sync_builtin_skills();  // not copied: only non-fingerprinted files changed
  write_file(builtin_ / "pdf" / "scripts" / "extract.py", "print('v2')\n");
  LogCapture log;
  EXPECT_EQ(initializer().sync_builtin_skills(), Names{"pdf"});
  EXPECT_FALSE(fs::exists(library_backup_dir(library_))) << log.text();
  EXPECT_EQ(read_file(library_ / "pdf" / "references" / "more.md"), "more\n");
}

// Changing the builtin manifest triggers a copy. A library copy that is unchanged since install is
// replaced without a backup.
TEST_F(SkillSyncTest, PristineCopyIsReplacedWithoutBackup) {
  initializer().sync_builtin_skills();
  write_file(builtin_ / "xlsx" / "SKILL.md", "---\nname: xlsx\ndescription: v2\n---\n");
  EXPECT_EQ(initializer().sync_builtin_skills(), Names{"xlsx"});
  EXPECT_FALSE(fs::exists(library_backup_dir(library_)));
}

TEST_F(SkillSyncTest, CopyWithoutInstallRecordIsBackedUp) {
  // A copy that no sync of this library installed (the record is absent).
  write_skill(library_ / "pdf", "pdf", "someone else's pdf");
  // Both skills are copied, and the unrecorded pdf copy is backed up before it is replaced.
  EXPECT_EQ(initializer().sync_builtin_skills(), (Names{"pdf", "xlsx"}));
  EXPECT_TRUE(fs::exists(library_backup_dir(library_)));
}

// The edit keeps the byte count and restores the old access and modification times, so a check on
// those stamps alone would miss it. The sync must still put the builtin script back.
TEST_F(SkillSyncTest, EditKeepingSizeAndModificationTimeIsStillSeen) {
  initializer().sync_builtin_skills();
  initializer().sync_builtin_skills();  // the record now holds the stamps
  const fs::path script = library_ / "pdf" / "scripts" / "extract.py";
  struct stat before {};
  ASSERT_EQ(::stat(script.c_str(), &before), 0);
  write_file(script, "print('PDF')\n");  // same size
  // utimensat takes the access time first, then the modification time; flags 0 means a symlink
  // would be followed.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, script.c_str(), times, 0), 0);

  EXPECT_EQ(initializer().sync_builtin_skills(), Names{"pdf"});
  EXPECT_EQ(read_file(script), "print('pdf')\n");
}

// The staged copy fails, so no skill is reported and the failure is logged. The library copy keeps
// its old script and gets no fifo, and the staging folder is left empty.
TEST_F(SkillSyncTest, FailedCopyLeavesTheLibraryCopyUntouched) {
  initializer().sync_builtin_skills();
  write_file(builtin_ / "pdf" / "scripts" / "extract.py", "print('v2')\n");
  // A named pipe cannot be copied: the copy fails half-way.
  ASSERT_EQ(::mkfifo((builtin_ / "pdf" / "assets.fifo").c_str(), 0644), 0);

  LogCapture log;
  EXPECT_EQ(initializer().sync_builtin_skills(), Names{});
  EXPECT_TRUE(log.contains("Failed to copy builtin skill pdf")) << log.text();
  EXPECT_EQ(read_file(library_ / "pdf" / "scripts" / "extract.py"), "print('pdf')\n");
  EXPECT_FALSE(fs::exists(library_ / "pdf" / "assets.fifo"));
  EXPECT_TRUE(fs::is_empty(library_staging_dir(library_)));
}

// A missing builtin folder gives an empty result rather than an error.
TEST_F(SkillSyncTest, MissingBuiltinFolderSyncsNothing) {
  fs::remove_all(builtin_);
  EXPECT_EQ(initializer().sync_builtin_skills(), Names{});
}

// The default builtin folder is derived from QUORVAN_RESOURCES_DIR. A resources path that has no
// builtin skills makes construction throw runtime_error.
TEST_F(SkillSyncTest, DefaultFoldersComeFromTheResourcesFolder) {
  ScopedEnv resources("QUORVAN_RESOURCES_DIR", (tmp_.path() / "resources").string());
  SkillInitializer init;
  EXPECT_EQ(init.builtin_skills_dir(), builtin_);

  ScopedEnv none("QUORVAN_RESOURCES_DIR", (tmp_.path() / "nowhere").string());
  EXPECT_THROW(SkillInitializer{}, std::runtime_error);
}

// The search walks up from the start folder through project roots (marked here by .git or
// CMakeLists.txt) and returns the first workspace/skills it finds. inner is a root without one, so
// outer's folder is returned until inner gets its own. Starting from the temp folder finds
// nothing.
TEST(ProjectSkills, FoundFromTheNearestProjectRootThatHasThem) {
  TempDir tmp;
  const fs::path outer = tmp.path() / "outer";
  const fs::path inner = outer / "checkout";
  write_file(outer / ".git" / "HEAD", "ref\n");
  fs::create_directories(outer / "workspace" / "skills");
  write_file(inner / "CMakeLists.txt", "project(x)\n");  // a root without workspace/skills
  fs::create_directories(inner / "build" / "bin");

  EXPECT_EQ(find_project_skills_dir(inner / "build" / "bin"), outer / "workspace" / "skills");
  fs::create_directories(inner / "workspace" / "skills");
  EXPECT_EQ(find_project_skills_dir(inner / "build" / "bin"), inner / "workspace" / "skills");
  EXPECT_EQ(find_project_skills_dir(tmp.path()), std::nullopt);
}

// A workspace skill is copied once and not again while unchanged. When the workspace and library
// are the same folder, the sync is skipped with a log line. Without a workspace folder it returns
// nothing.
TEST(ProjectSkills, WorkspaceSyncCopiesProjectSkillsUnlessItIsTheLibrary) {
  TempDir tmp;
  const fs::path workspace = tmp.path() / "checkout" / "workspace" / "skills";
  const fs::path library = tmp.path() / "skills";
  write_skill(workspace / "draft", "draft");
  LogCapture log;
  SkillInitializer init(SkillFolders{tmp.path() / "none", workspace, library});
  EXPECT_EQ(init.sync_workspace_skills(), Names{"draft"});
  EXPECT_TRUE(log.contains("Synced workspace skill: draft"));
  EXPECT_EQ(init.sync_workspace_skills(), Names{});

  SkillInitializer same(SkillFolders{tmp.path() / "none", workspace, workspace});
  EXPECT_EQ(same.sync_workspace_skills(), Names{});
  EXPECT_TRUE(log.contains("Workspace skills dir is the same as runtime, skip sync"));

  SkillInitializer installed(SkillFolders{tmp.path() / "none", std::nullopt, library});
  EXPECT_EQ(installed.sync_workspace_skills(), Names{});
}

}  // namespace
}  // namespace quorvan::skill
