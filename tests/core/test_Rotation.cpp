#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "QorvLib/uQorvFileCopier.h"
#include "QorvLib/uQorvFiles.h"
#include "QorvLib/uQorvLogger.h"
#include "core/uRotation.h"
#include "notify/uNotifier.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uIniFile.h"
#include "run/uRunBackup.h"
#include "tests/support/RunRecorder.h"
#include "tests/support/TestSupport.h"

using namespace tavik;
using tavik::test::ReadFile;
using tavik::test::SetMTime;
using tavik::test::TRunRecorder;
using tavik::test::TScriptedUi;
using tavik::test::TSealedEnv;
using tavik::test::TTempDir;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

void Make(const std::string& path, long long mtime = 1'000'000, const std::string& content = "image data") {
  tavik::test::WriteFile(path, content);
  SetMTime(path, mtime);
}

// On Windows the tests' paths are written with slashes, which Windows takes as well, and the
// run's lines are read back so: the rotation's lines are compared as one text on both systems
// (how each system writes its separators is the Windows runs' own test).
std::string Slashed(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
#endif
  return path;
}

class TSlashedRecorder : public TRunRecorder {
 public:
  void AppendLog(const std::string& text) override { TRunRecorder::AppendLog(Slashed(text)); }
};

// The run's error lines, read as the recorder reads its lines.
Lines SlashedErrors(TLineOutput& out) {
  Lines r = out.ErrorLines();
  for (std::string& l : r) l = Slashed(l);
  return r;
}

// The system's own words for a file that is not there.
std::string MissingFileText() {
  return SysErrorMessage(FileErrorCode(TFileError::Missing));
}

std::set<std::string> Names(const std::string& folder) {
  return tavik::test::ImageNames(folder);
}

// Copies made under the temporary name, so that a folder put there has the copier give up: the
// rotation's copies are otherwise made without a name where the file system allows.
void NamedCopies(TQorvFileCopier& fc) {
  fc.OnBeforeCopy = [](TQorvFileCopier* copier, const std::string&, std::string&, bool&) {
    copier->UnnamedCopies = false;
  };
}

// The listing order the folder gives for these two names (it is not creation order on every
// file system), so ties can be set up against it.
std::pair<std::string, std::string> InListingOrder(const std::string& folder, const std::string& a,
                                                   const std::string& b) {
  Make(folder + "/" + a);
  Make(folder + "/" + b);
  std::vector<TFoundFile> listed = ListFiles(folder + "/*");
  EXPECT_EQ(listed.size(), 2u);
  return {listed[0].name, listed[1].name};
}

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SetEnv("TZ", "UTC");
    ::tzset();
    PinClock(FromLocal(2026, 12, 7, 9, 30, 0));
    logger.ConfigureLog(true, "TavikShadowCopy", "");
    LoadSettings(notifier);
    fc.ProgBar = &view.Prog();
    fc.KeepFileDate = true;
    fs::create_directories(src);
    fs::create_directories(dst);
  }
  void TearDown() override { UnpinClock(); }

  void Rotate(const std::string& volume = "C") { RotateVolume(out, fc, notifier, Job(src, dst, volume)); }
  static TVolumeJob Job(const std::string& s, const std::string& d, const std::string& v) {
    return TVolumeJob{s, d, v, true, true};
  }

  TSealedEnv env;
  TScriptedUi ui;
  TQorvLogger logger;
  TSlashedRecorder view;
  TLineOutput out{logger, view};
  TQorvFileCopier fc;
  TNotifier notifier;
  TTempDir dir;
  std::string src = Slashed(dir / "src");
  std::string dst = Slashed(dir / "dst");
};

}  // namespace

TEST_F(RotationTest, FindLatestFileNewestAtTwoSecondsFirstListedOnATie) {
  EXPECT_EQ(FindLatestFile(src + "/C*.spf"), "");

  // One second apart inside one two-second slot: a tie, so the first listed wins even though
  // the other is newer to the second.
  auto [first, second] = InListingOrder(src, "C_a.spf", "C_b.spf");
  SetMTime(src + "/" + first, 1'000'000);
  SetMTime(src + "/" + second, 1'000'001);
  EXPECT_EQ(FindLatestFile(src + "/C*.spf"), src + "/" + first);

  // One second apart across a slot boundary: the later slot wins.
  SetMTime(src + "/" + first, 1'000'001);
  SetMTime(src + "/" + second, 1'000'002);
  EXPECT_EQ(FindLatestFile(src + "/C*.spf"), src + "/" + second);

  // The mask is case-blind, other prefixes and extensions and folders never count, and the
  // result keeps the file's own spelling.
  Make(src + "/c_NEWEST.SPF", 1'000'100);
  Make(src + "/D_other.spf", 1'000'200);
  Make(src + "/C_x.spi", 1'000'200);
  fs::create_directories(src + "/C_folder.spf");
  SetMTime(src + "/C_folder.spf", 1'000'300);
  EXPECT_EQ(FindLatestFile(src + "/C*.spf"), src + "/c_NEWEST.SPF");
}

TEST_F(RotationTest, FindLatestFileComparesRealTimeAcrossTheAutumnClockChange) {
  tavik::test::TScopedTz berlin("Europe/Berlin");
  // 02:30 summer time, then 02:10 winter time forty minutes later: the later image reads
  // earlier on the local clock.
  Make(src + "/C_summer.spf", 1'792'888'200);
  Make(src + "/C_winter.spf", 1'792'890'600);
  EXPECT_EQ(FindLatestFile(src + "/C*.spf"), src + "/C_winter.spf");
}

TEST_F(RotationTest, OlderChainReplacedIncrementalsCopiedInCaseBlindOrder) {
  Make(src + "/C_old.spf", 1'000'000);
  Make(src + "/C_old_i1.spi", 1'000'010);
  Make(src + "/C_new.spf", 2'000'000, "the new full image");
  Make(src + "/C_new.md5", 2'000'001);
  Make(src + "/C_new_i2.spi", 2'000'020);
  Make(src + "/c_new_I1.spi", 2'000'010);
  Make(src + "/C_NEW_i1.md5", 2'000'011);
  Make(src + "/C_new_i3.spi", 2'000'030);
  Make(src + "/D_later.spf", 3'000'000);  // another volume's, newer

  Make(dst + "/C_old.spf");
  Make(dst + "/C_old_i1.spi");
  Make(dst + "/C_old.md5");
  Make(dst + "/C_new.md5", 5, "own chksum");  // the latest image's own checksum, its size: stays
  Make(dst + "/c_new_i3.SPI", 5, "x");        // present under another case, cut short: copied again

  Rotate();

  // On a disk blind to case (Windows' own) the copy took the cut-short file's place, under
  // either name: nothing is left to delete, and its SHA-256 follows it to the name it has.
  const bool caseBlind = FileExists(dst + "/C_NEW.SPF");
  Lines want = {
      "Processing Volume C ....",
      "Latest .spf file C ....",
      "Latest .spf file " + src + "/C_new.spf found in " + src,
      "Checking destination folders full backups. 1 full backups to check.",
      // The disk has room for both chains: the old one goes once the new image is in place.
      "Copy latest full backup.",
      "File copying " + src + "/C_new.spf to " + dst,
      "File copied " + src + "/C_new.spf to " + dst,
      "File deleting " + dst + "/C_old.spf",
      "File deleted " + dst + "/C_old.spf",
      "Searching for .spi and .md5 files in " + dst,
      "Checking destination for old incrementals to remove. 2 increments to check.",
      "Delete file " + dst + "/C_old_i1.spi",
      "File deleted " + dst + "/C_old_i1.spi",
      "Delete file " + dst + "/C_old.md5",
      "File deleted " + dst + "/C_old.md5",
      "Searching for new incrementals",
      "Found a possible 3 incrementals to copy. Copying ones that do not exist.",
      "File copying " + src + "/C_NEW_i1.md5 to " + dst + "/",
      "File copied " + src + "/C_NEW_i1.md5 to " + dst + "/",
      "File copying " + src + "/c_new_I1.spi to " + dst + "/",
      "File copied " + src + "/c_new_I1.spi to " + dst + "/",
      "File copying " + src + "/C_new_i2.spi to " + dst + "/",
      "File copied " + src + "/C_new_i2.spi to " + dst + "/",
      "File on disk differs in size from its source, copied again: " + dst + "/c_new_i3.SPI",
      "File copying " + src + "/C_new_i3.spi to " + dst + "/",
      "File copied " + src + "/C_new_i3.spi to " + dst + "/",
      "File deleting " + dst + "/c_new_i3.SPI",
      "File deleted " + dst + "/c_new_i3.SPI",
      "Completed Sucessfully",
      // The checksum file that was on the disk before has no SHA-256 yet; the copies have theirs.
      "1 file in " + dst + "/ without an entry in SHA256SUMS (entered at the next --verify): C_new.md5",
  };
  std::set<std::string> names = Names(dst);
  if (caseBlind) {
    want.erase(std::find(want.begin(), want.end(), "File deleting " + dst + "/c_new_i3.SPI"), want.end() - 2);
    if (names.erase("c_new_i3.SPI")) names.insert("C_new_i3.spi");
  }
  EXPECT_EQ(view.memo, want);
  EXPECT_TRUE(out.ErrorLines().empty());
  EXPECT_EQ(names, (std::set<std::string>{"C_new.spf", "C_new.md5", "C_new_i3.spi", "C_NEW_i1.md5",
                                          "c_new_I1.spi", "C_new_i2.spi"}));
  EXPECT_EQ(ReadFile(dst + "/C_new.spf"), "the new full image");
  EXPECT_EQ(fs::last_write_time(dst + "/C_new.spf"), fs::last_write_time(src + "/C_new.spf"));
  EXPECT_EQ(ReadFile(dst + "/C_new_i3.spi"), "image data");
  EXPECT_EQ(ReadFile(dst + "/C_new.md5"), "own chksum");
  // Every copy moved the bar and left it at 0.
  EXPECT_GT(*std::max_element(view.prog.positions.begin(), view.prog.positions.end()), 0);
  EXPECT_EQ(view.prog.position, 0);
}

// Names alike for their first bytes after the chain's and apart only later, in either case, are
// copied in the order of their whole names.
TEST_F(RotationTest, IncrementalsAlikeForLongAreCopiedInTheOrderOfTheirWholeNames) {
  Make(src + "/C_new.spf", 2'000'000);
  const Lines order = {"C_new_i9.spi",         "C_new_incr-00.spi",   "C_new_INCR-0002.spi",
                       "C_new_incr-0002b.spi", "C_new_incr-0010.spi", "c_NEW_incr-0010x.md5"};
  for (size_t i = order.size(); i-- > 0;) Make(src + "/" + order[i], 2'000'010 + static_cast<long long>(i));
  Rotate();
  Lines copied;
  for (const std::string& line : view.memo)
    if (line.rfind("File copying " + src + "/C", 0) == 0 || line.rfind("File copying " + src + "/c", 0) == 0)
      copied.push_back(line.substr(("File copying " + src + "/").size()));
  Lines want = {"C_new.spf to " + dst};
  for (const std::string& name : order) want.push_back(name + " to " + dst + "/");
  EXPECT_EQ(copied, want);
}

// Names of one fold are one file on a disk blind to case. Of two on the disk, the first listed
// stands for the source's. Of two in the source, the second finds the copy planned under the
// first, and the disk ends holding one of them, whole, whether the two are of one size (nothing
// more to copy) or not (copied again in the first one's place).
TEST_F(RotationTest, NamesOfOneFoldAreOneFileOnTheDisk) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' own disks cannot hold two names of one fold";
#endif
  Make(src + "/C_new.spf", 2'000'000);
  Make(src + "/C_new_i1.spi", 2'000'010);
  const auto [first, other] = InListingOrder(dst, "C_new_i1.spi", "c_NEW_I1.SPI");
  Make(dst + "/" + first, 5, "cut");
  Rotate();
  EXPECT_NE(std::find(view.memo.begin(), view.memo.end(),
                      "File on disk differs in size from its source, copied again: " + dst + "/" + first),
            view.memo.end());
  EXPECT_EQ(ReadFile(dst + "/C_new_i1.spi"), "image data");

  for (const std::string second : {"bbb", "bbbb"}) {
    SCOPED_TRACE(second);
    const std::string from = Slashed(dir / ("src" + second)), to = Slashed(dir / ("dst" + second));
    fs::create_directories(from);
    Make(from + "/C_new.spf", 2'000'000);
    Make(from + "/C_new_i1.spi", 2'000'010, "aaa");
    Make(from + "/c_NEW_I1.SPI", 2'000'020, second);
    Make(from + "/C_new_i2.spi", 2'000'030);
    RotateVolume(out, fc, notifier, Job(from, to, "C"));
    EXPECT_TRUE(out.ErrorLines().empty());
    std::set<std::string> names = Names(to);
    EXPECT_EQ(names.erase("C_new.spf") + names.erase("C_new_i2.spi"), 2u);
    ASSERT_EQ(names.size(), 1u) << *names.begin();
    const std::string kept = *names.begin();
    EXPECT_EQ(ReadFile(to + "/" + kept), ReadFile(from + "/" + kept));
  }
}

TEST_F(RotationTest, LatestPresentUnderAnyCaseIsNeitherCopiedNorDeleted) {
  Make(src + "/C_new.spf", 2'000'000, "full");
  Make(src + "/C_new_i1.spi", 2'000'010);
  Make(dst + "/c_NEW.SPF", 7, "FULL");  // its size: whole
  Make(dst + "/C_older.spf");
  Make(dst + "/D_other.spf");  // another prefix's full image is not this volume's to judge
  Make(dst + "/C_new_i1.spi");

  Rotate();

  const Lines want = {
      "Processing Volume C ....",
      "Latest .spf file C ....",
      "Latest .spf file " + src + "/C_new.spf found in " + src,
      "Checking destination folders full backups. 2 full backups to check.",
      "File deleting " + dst + "/C_older.spf",
      "File deleted " + dst + "/C_older.spf",
      "Searching for .spi and .md5 files in " + dst,
      "Checking destination for old incrementals to remove. 1 increments to check.",
      "Searching for new incrementals",
      "Found a possible 1 incrementals to copy. Copying ones that do not exist.",
      "Completed Sucessfully",
      "2 files in " + dst +
          "/ without an entry in SHA256SUMS (entered at the next --verify): C_new_i1.spi, c_NEW.SPF",
  };
  EXPECT_EQ(view.memo, want);
  EXPECT_EQ(ReadFile(dst + "/c_NEW.SPF"), "FULL");
  EXPECT_EQ(Names(dst), (std::set<std::string>{"c_NEW.SPF", "D_other.spf", "C_new_i1.spi"}));
}

// A disk blind to case, as Windows' disks and FAT, exFAT or NTFS on Linux are: after a copy, a
// name of the folder that differs from the copy's only in case leads to the copy itself. Here
// that name is a hard link put in the copy's place (one inode, as a kernel's driver gives), or a
// file of its own that a deletion by either name takes with the copy (an inode for each
// spelling, as exFAT through FUSE gives): the disk's answer to the case probe says which.
struct TCaseBlindDisk : TRotationActions {
  explicit TCaseBlindDisk(bool inodePerName) : inodePerName(inodePerName) {}
  int Delete(const std::string& path) override {
    deleted.push_back(ExtractFileName(path));
    if (!inodePerName) return RemoveFile(path) ? 0 : LastFileError();
    // The one file goes, by whichever name.
    for (const TFoundFile& f : ListFiles(ExtractFilePath(path) + "*", false))
      if (SameText(f.name, ExtractFileName(path))) fs::remove(ExtractFilePath(path) + f.name);
    return 0;
  }
  TCopyResult Copy(TQorvFileCopier& fc, const std::string& source, const std::string& folder) override {
    const TCopyResult r = fc.CopyFileTo(source, folder);
    const std::string name = ExtractFileName(source);
    for (const TFoundFile& f : ListFiles(folder + "*", false))
      if (f.name != name && SameText(f.name, name)) {
        fs::remove(folder + f.name);
        if (inodePerName)
          fs::copy_file(folder + name, folder + f.name);
        else
          fs::create_hard_link(folder + name, folder + f.name);
      }
    return r;
  }
  bool CreateFolder(const std::string& folder, int) override { return ForceFolders(folder); }
  bool BlindToCase(const std::string& folder, const std::vector<TFoundFile>& files) const override {
    return inodePerName || TRotationActions::BlindToCase(folder, files);
  }
  bool inodePerName;
  std::vector<std::string> deleted;
};

// The newest full image and an incremental on the disk under another case, both cut short, are
// copied again; on a disk blind to case the old names then lead to the copies, which stay.
TEST_F(RotationTest, ACopyUnderAnotherCaseIsKeptOnADiskBlindToCase) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' own disks are blind to case: the case-blind order test shows it there";
#endif
  Make(src + "/C_new.spf", 2'000'000, "the new full image");
  Make(src + "/C_new_i1.spi", 2'000'010, "the first incremental");
  for (const bool inodePerName : {false, true}) {
    SCOPED_TRACE(inodePerName ? "an inode for each spelling" : "one inode");
    Make(dst + "/c_NEW.SPF", 7, "cut");
    Make(dst + "/c_new_I1.SPI", 7, "cut");
    TCaseBlindDisk disk(inodePerName);
    RotateVolume(out, fc, notifier, Job(src, dst, "C"), nullptr, disk);
    EXPECT_TRUE(disk.deleted.empty()) << disk.deleted.front();
    EXPECT_TRUE(out.ErrorLines().empty());
    EXPECT_EQ(ReadFile(dst + "/C_new.spf"), "the new full image");
    EXPECT_EQ(ReadFile(dst + "/C_new_i1.spi"), "the first incremental");
    EXPECT_NE(std::find(view.memo.begin(), view.memo.end(), "Completed Sucessfully"), view.memo.end());
    fs::remove_all(dst);
    fs::create_directories(dst);
    view.memo.clear();
  }
}

TEST_F(RotationTest, AFailedDeletionIsAnErrorLineAndTheVolumeGoesOn) {
  Make(src + "/C_new.spf", 2'000'000);
  Make(dst + "/C_old.spf");
  Make(dst + "/C_old_i1.spi");
  // The file vanishes between the listing and the deletion, which fails even for root.
  view.onProcess = [&] {
    const std::string& last = view.memo.back();
    for (const char* before : {"File deleting ", "Delete file "})
      if (last.rfind(before, 0) == 0) fs::remove(last.substr(std::string(before).size()));
  };
  Rotate();
  const Lines& m = view.memo;
  EXPECT_NE(std::find(m.begin(), m.end(), "File deleting " + dst + "/C_old.spf"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "Delete file " + dst + "/C_old_i1.spi"), m.end());
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [](const std::string& l) { return l.rfind("File deleted ", 0) == 0; }),
            0);
  EXPECT_EQ(m.back(), "Completed Sucessfully");
  EXPECT_EQ(SlashedErrors(out), (Lines{"File not deleted " + dst + "/C_old.spf: " + MissingFileText(),
                                       "File not deleted " + dst + "/C_old_i1.spi: " + MissingFileText()}));
}

TEST_F(RotationTest, MissingDestinationCreatedOnlyWhenSettingsSaySo) {
  for (bool create : {true, false}) {
    SCOPED_TRACE(create);
    TTempDir d;
    const std::string missing = Slashed(d / "backups/vol/C");
    Make(src + "/C_new.spf", 2'000'000);
    notifier.CreateDestFolder = create;
    view.memo.clear();
    out.ErrorLines().clear();
    // The folders made are as private as the source's (with what the run needs to fill them).
    fs::permissions(src, fs::perms::owner_read | fs::perms::group_read | fs::perms::group_exec);
    const mode_t umask = ::umask(0);
    RotateVolume(out, fc, notifier, Job(src, missing, "C"));
    ::umask(umask);
    EXPECT_EQ(FolderExists(missing), create);
    if (create) {
      EXPECT_TRUE(FileExists(missing + "/C_new.spf"));
#ifndef _WIN32  // Windows' folders have no permission bits to copy
      for (const std::string& made : {d / "backups", d / "backups/vol", missing})
        EXPECT_EQ(fs::status(made).permissions(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
            << made;
#endif
      EXPECT_EQ(view.memo.back(), "Completed Sucessfully");
      EXPECT_TRUE(out.ErrorLines().empty());
    } else {
      EXPECT_EQ(view.memo.back(), "Destination Directory " + missing + " not found");
      EXPECT_EQ(SlashedErrors(out), Lines{"Destination Directory " + missing + " not found"});
    }
  }
}

TEST_F(RotationTest, IncompleteVolumesEndInTheirErrorLine) {
  struct Case {
    TVolumeJob job;
    std::string line;
  } cases[] = {
      {Job(Slashed(dir / "nowhere"), dst, "C"),
       "Source Directory " + Slashed(dir / "nowhere") + " not found"},
      {Job("", dst, "C"), "Source Directory  not found"},
      {TVolumeJob{src, dst, "C", true, false},
       "Volumne or Destination missing from ini file for source " + src},
      {TVolumeJob{src, "", "", false, true},
       "Volumne or Destination missing from ini file for source " + src},
      {Job(src, dst, ""), "Volumne or Destination missing from ini file for source " + src},
  };
  Make(src + "/C_new.spf");
  for (const Case& c : cases) {
    view.memo.clear();
    out.ErrorLines().clear();
    RotateVolume(out, fc, notifier, c.job);
    EXPECT_EQ(view.memo, Lines{c.line});
    EXPECT_EQ(out.ErrorLines(), Lines{c.line});
  }
  EXPECT_EQ(Names(dst), std::set<std::string>{});
}

TEST_F(RotationTest, NoFullImageInTheSourceTouchesNothing) {
  Make(src + "/C_old_i1.spi");
  Make(dst + "/C_old.spf");
  Make(dst + "/C_old_i1.spi");
  Make(dst + "/C_old.md5");
  Rotate();
  EXPECT_EQ(view.memo, (Lines{"Processing Volume C ....", "No full backup C*.spf found in " + src +
                                                              ", nothing deleted or copied in " + dst}));
  // A source share that is not mounted looks like this: the office must hear of it.
  EXPECT_EQ(out.ErrorLines(), Lines{view.memo.back()});
  EXPECT_EQ(Names(dst), (std::set<std::string>{"C_old.spf", "C_old_i1.spi", "C_old.md5"}));
}

TEST_F(RotationTest, ACopyTheCopierGaveUpOnEndsTheVolumeWithAnErrorLine) {
  struct Case {
    std::string blocked;  // the destination name the copier cannot create
    TMsgAnswer answer;
    std::string line;
  } cases[] = {
      {"C_new.spf", TMsgAnswer::Abort,
       "File not copied " + src + "/C_new.spf to " + dst + " (aborted: File exists)"},
      {"C_new_i1.spi", TMsgAnswer::Ignore,
       "File not copied " + src + "/C_new_i1.spi to " + dst + "/ (ignored: File exists)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    fs::remove_all(dst);
    fs::create_directories(dst);
    Make(src + "/C_new.spf", 2'000'000);
    Make(src + "/C_new_i1.spi", 2'000'010);
    Make(src + "/C_new_i2.spi", 2'000'020);
    // A folder holding the copier's temporary name: its creation fails for root as well.
    Make(TQorvFileCopier::PartialPath(dst + "/" + c.blocked) + "/keep");
    NamedCopies(fc);
    ui.ariAnswers = {c.answer};
    view.memo.clear();
    out.ErrorLines().clear();
    Rotate();
    EXPECT_EQ(SlashedErrors(out), Lines{c.line});
    EXPECT_EQ(view.memo.back(), c.line);
    EXPECT_EQ(std::count(view.memo.begin(), view.memo.end(), "Completed Sucessfully"), 0);
    for (const auto& l : view.memo) EXPECT_NE(l.find("File copied " + src + "/" + c.blocked), 0u) << l;
    EXPECT_FALSE(FileExists(dst + "/" + c.blocked));
    EXPECT_FALSE(FileExists(dst + "/C_new_i2.spi"));  // the volume stopped at the failed file
    EXPECT_EQ(view.prog.position, 0);
  }
}

// Small copies reach the disk in batches, yet a failure still ends the chain as it would after one
// copy at a time: the whole copies before it are put in place and told first, the failed one and
// those after it leave nothing behind, not even a temporary name.
TEST_F(RotationTest, AFailureInABatchOfCopiesKeepsTheWholeOnesBeforeIt) {
  struct Case {
    const char* what;
    int failAt;  // the destination check that fails: 1-2 the full image, then each incremental's
                 // before its temporary copy, then each one's before its rename
    Lines copied;
  } cases[] = {
      {"making the third copy", 5, {"i1", "i2"}},
      {"renaming the second copy", 8, {"i1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dst);
    fs::create_directories(dst);
    Make(src + "/C_new.spf", 2'000'000);
    for (int i = 1; i <= 4; ++i) Make(src + "/C_new_i" + std::to_string(i) + ".spi", 2'000'000 + i);
    int calls = 0;
    fc.CheckDestination = [&] {
      if (++calls == c.failAt) throw EInOutError("the disk refused");
    };
    view.memo.clear();
    EXPECT_THROW(Rotate(), EInOutError);
    fc.CheckDestination = nullptr;

    Lines expected, told;
    for (const std::string& i : c.copied) {
      const std::string file = src + "/C_new_" + i + ".spi";
      expected.push_back("File copying " + file + " to " + dst + "/");
      expected.push_back("File copied " + file + " to " + dst + "/");
      EXPECT_EQ(ReadFile(dst + "/C_new_" + i + ".spi"), "image data");
    }
    expected.push_back("File copying " + src + "/C_new_i" + std::to_string(c.copied.size() + 1) + ".spi to " +
                       dst + "/");
    for (const std::string& l : view.memo)
      if (l.rfind("File cop", 0) == 0 && l.find(".spi") != std::string::npos) told.push_back(l);
    EXPECT_EQ(told, expected);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dst)) left.insert(e.path().filename().string());
    std::set<std::string> whole{"C_new.spf", "SHA256SUMS"};
    for (const std::string& i : c.copied) whole.insert("C_new_" + i + ".spi");
    EXPECT_EQ(left, whole);
  }
}

TEST(SharedDestinations, SameFolderHoweverWrittenIsReportedOncePerLaterVolume) {
  TSealedEnv env;
  TQorvLogger logger;
  logger.ConfigureLog(true, "TavikShadowCopy", "");
  TSlashedRecorder view;
  TLineOutput out{logger, view};
  TTempDir dir;
  const std::string a = Slashed(dir / "a"), b = Slashed(dir / "b");
  fs::create_directories(a);
#ifdef _WIN32
  // A folder can be written relative to the working folder only on the working folder's drive.
  struct TWorkingFolder {
    fs::path was = fs::current_path();
    ~TWorkingFolder() { fs::current_path(was); }
  } working;
  fs::current_path(dir.Path());
#endif
  const std::vector<TVolumeJob> jobs = {
      {"/s1", a, "C", true, true},
      {"/s2", b, "E", true, true},
      {"/s3", Slashed(dir / "x/../a/"), "F", true, true},
      {"/s4", a, "", true, false},  // incomplete: never processed, so never sweeps
      {"/s5", fs::relative(b).string() + "/", "G", true, true},   // not there yet
      {"/s6", fs::relative(a).string() + "/.", "H", true, true},  // from the working folder
  };
  EXPECT_EQ(RefuseOverlappingFolders(out, jobs), (std::vector<bool>{false, false, true, false, true, true}));
  const std::string tail = "; a destination folder must belong to one volume only";
  const Lines want = {
      "Destination Directory " + a + " (also written " + Slashed(dir / "x/../a/") +
          ") is shared by volume C (source /s1) and volume F (source /s3)" + tail,
      "Destination Directory " + b + " (also written " + fs::relative(b).string() +
          "/) is shared by volume E (source /s2) and volume G (source /s5)" + tail,
      "Destination Directory " + a + " (also written " + fs::relative(a).string() +
          "/.) is shared by volume C (source /s1) and volume H (source /s6)" + tail,
  };
  EXPECT_EQ(out.ErrorLines(), want);
  EXPECT_EQ(view.memo, want);
}

namespace {
// Whole runs: the job file names the volumes, the identity step is off.
class RotationRunTest : public RotationTest {
 protected:
  void SetUp() override {
    RotationTest::SetUp();
    WriteProfileString(SettingsFileName(), "Notifications", "IDDisk", "0");
  }
  void WriteJob(const std::string& sources, const std::string& dests, const std::string& volumes) {
    // The images are dated in 1970, on purpose.
    tavik::test::WriteFile(jobPath, "[Main]\r\nMaxImageAgeHours=0\r\nSource=" + sources +
                                        "\r\nDestination=" + dests + "\r\nVolume=" + volumes + "\r\n");
  }
  Lines RunLines(const std::function<void(TQorvFileCopier&)>& hook = {}) {
    TBackupRunner runner(logger, view, ParseSwitches({"-h"}));
    runner.SetJobSettingsPath(jobPath);
    if (hook) hook(runner.FC());
    runner.RunBackup();
    hadErrors = runner.LastRunHadErrors();
    return view.memo;
  }
  static size_t At(const Lines& l, const std::string& line) {
    return static_cast<size_t>(std::find(l.begin(), l.end(), line) - l.begin());
  }
  bool hadErrors = false;
  std::string jobPath = Slashed(dir / "job.ini");
  std::string dst2 = Slashed(dir / "dst2");
};
}  // namespace

TEST_F(RotationRunTest, TheSecondVolumeSweepsOnlyItsOwnDestination) {
  // Two volumes sharing one source folder, each with its own destination.
  Make(src + "/C_a.spf", 2'000'000);
  Make(src + "/C_a_i1.spi", 2'000'010);
  Make(src + "/E_b.spf", 2'000'000);
  Make(src + "/E_b_i1.spi", 2'000'010);
  Make(dst2 + "/E_old_i1.spi");
  WriteJob(src + "," + src, dst + "," + dst2, "C,E");
  const Lines l = RunLines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "Completed Sucessfully"), 2);
  EXPECT_LT(At(l, "Processing Volume C ...."), At(l, "Processing Volume E ...."));
  EXPECT_EQ(Names(dst), (std::set<std::string>{"C_a.spf", "C_a_i1.spi"}));
  EXPECT_EQ(Names(dst2), (std::set<std::string>{"E_b.spf", "E_b_i1.spi"}));
  EXPECT_FALSE(hadErrors);
}

TEST_F(RotationRunTest, SharedDestinationIsReportedBeforeTheVolumes) {
  Make(src + "/C_a.spf", 2'000'000);
  Make(src + "/C_a_i1.spi", 2'000'010);
  Make(src + "/E_b.spf", 2'000'000);
  WriteJob(src + "," + src, dst + "," + dst + "/", "C,E");
  const Lines l = RunLines();
  const std::string line = "Destination Directory " + dst + " (also written " + dst +
                           "/) is shared by volume C (source " + src + ") and volume E (source " + src +
                           "); a destination folder must belong to one volume only";
  EXPECT_LT(At(l, line), At(l, "Processing Volume C ...."));
  // The later volume is not processed, so its sweep cannot take the first one's incrementals.
  EXPECT_EQ(At(l, "Processing Volume E ...."), l.size());
  EXPECT_EQ(Names(dst), (std::set<std::string>{"C_a.spf", "C_a_i1.spi"}));
  EXPECT_TRUE(hadErrors);
}

TEST_F(RotationRunTest, ADestinationOverlappingAnySourceFolderIsRefused) {
  struct Case {
    const char* name;
    std::string sources, dests, line;
  } cases[] = {
      {"is its source", src, src,
       "Destination Directory " + src + " of volume C is the source folder " + src},
      {"inside its source", src, src + "/copies",
       "Destination Directory " + src + "/copies of volume C lies inside the source folder " + src},
      {"contains its source", src, Slashed(dir.Path()),
       "Destination Directory " + Slashed(dir.Path()) + " of volume C contains the source folder " + src},
      {"is another volume's source", dst2 + "," + src, dst + "," + dst2,
       "Destination Directory " + dst2 + " of volume C is the source folder " + dst2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    Make(src + "/C_a.spf", 2'000'000);
    Make(src + "/C_b.spf", 3'000'000);
    Make(src + "/C_a_i1.spi", 2'000'010);
    Make(dst2 + "/C_x.spf", 2'000'000);
    view.memo.clear();
    WriteJob(c.sources, c.dests, "C,C");
    const Lines l = RunLines();
    const std::string line =
        c.line + " of volume C; a destination folder must lie apart from every source folder";
    EXPECT_EQ(std::count(l.begin(), l.end(), line), 1) << ::testing::PrintToString(l);
    EXPECT_TRUE(hadErrors);
    // Nothing of the server's is deleted.
    EXPECT_EQ(Names(src), (std::set<std::string>{"C_a.spf", "C_a_i1.spi", "C_b.spf"}));
  }
}

TEST_F(RotationRunTest, AFailureOrAGivenUpCopyEndsOnlyItsVolume) {
  Make(src + "/C_a.spf", 2'000'000);
  Make(src + "/E_b.spf", 2'000'000);
  Make(src + "/G_c.spf", 2'000'000);
  const std::string dst3 = Slashed(dir / "dst3");
  WriteJob(src + "," + src + "," + src, dst + "," + dst2 + "," + dst3, "C,E,G");
  // Volume C: the operator aborts the copy. Volume E: its source vanishes, so the copier cannot
  // open it. Volume G is still processed, with its own lines.
  Make(TQorvFileCopier::PartialPath(dst + "/C_a.spf") + "/keep");
  view.onProcess = [&] {
    if (view.memo.back() == "File copying " + src + "/E_b.spf to " + dst2) fs::remove(src + "/E_b.spf");
  };
  const Lines l = RunLines(NamedCopies);
  const std::string aborted = "File not copied " + src + "/C_a.spf to " + dst + " (aborted: File exists)";
  const std::string error = "Error: Cannot open " + src + "/E_b.spf";
  EXPECT_LT(At(l, aborted), At(l, "Processing Volume E ...."));
  EXPECT_LT(At(l, "Processing Volume E ...."), At(l, error));
  EXPECT_LT(At(l, error), At(l, "Processing Volume G ...."));
  EXPECT_LT(At(l, "Processing Volume G ...."), At(l, "Completed Sucessfully"));
  EXPECT_LT(At(l, "Completed Sucessfully"), At(l, "End: 07/12/2026 09:30"));
  EXPECT_EQ(std::count(l.begin(), l.end(), "Completed Sucessfully"), 1);
  EXPECT_EQ(ReadFile(dst3 + "/G_c.spf"), "image data");
  EXPECT_EQ(l.back(), "*** Done ***");
  EXPECT_EQ(view.closeRequests, 1);
}
