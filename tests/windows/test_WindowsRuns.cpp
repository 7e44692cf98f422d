// Whole runs on what only Windows has: names past the old 260-character limit, an image the
// imaging product holds open, drive letters and shares as the disk, and a disk swapped under its
// drive letter (a new volume serial number). Built and run for Windows only.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "QorvLib/uQorvLogger.h"
#include "core/uRunOutput.h"
#include "platform/uClock.h"
#include "platform/uDisks.h"
#include "platform/uFiles.h"
#include "run/uRunBackup.h"
#include "run/uSwitches.h"
#include "tests/support/RunRecorder.h"
#include "tests/support/ServerOs.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::wstring W(const std::string& s) {
  return fs::path(s).wstring();
}

// A drive letter of its own for the test, on the folder given: the system's DefineDosDevice, or,
// under Wine, whose DefineDosDevice names a device no file call can open, a link among the
// prefix's drives. Empty when neither can be had.
class TDriveLetter {
 public:
  explicit TDriveLetter(const std::string& folder) {
    for (char l = 'T'; l <= 'Y' && letter_.empty(); ++l) {
      const std::string root = std::string(1, l) + ":\\";
      if (GetDriveTypeW(W(root).c_str()) != DRIVE_NO_ROOT_DIR) continue;
      const std::string drive = std::string(1, l) + ":";
      if (DefineDosDeviceW(0, W(drive).c_str(), W(folder).c_str()) && fs::is_directory(W(root))) {
        letter_ = drive;
        defined_ = true;
      } else {
        DefineDosDeviceW(DDD_REMOVE_DEFINITION, W(drive).c_str(), nullptr);
        const char* prefix = std::getenv("WINEPREFIX");
        if (!prefix || !*prefix) return;
        link_ = std::string(prefix) + "/dosdevices/" + static_cast<char>(l - 'A' + 'a') + ":";
        if (os::RunTool({"/bin/ln", "-sfn", os::HostPath(folder), link_}) == 0 && fs::is_directory(W(root)))
          letter_ = drive;
      }
    }
  }
  ~TDriveLetter() {
    if (defined_) DefineDosDeviceW(DDD_REMOVE_DEFINITION, W(letter_).c_str(), nullptr);
    if (!link_.empty()) os::RunTool({"/bin/rm", "-f", link_});
  }
  const std::string& Letter() const { return letter_; }

 private:
  std::string letter_, link_;
  bool defined_ = false;
};

// Two volumes, C and D, each with a full image and an incremental, onto a disk whose folder the
// test chooses (a drive letter, a long name, a share).
class WindowsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv("TZ", "UTC");
    logger.ConfigureLog(true, "TavikShadowCopy", "");
    PinClock(FromLocal(2026, 12, 7, 22, 0, 0));
  }
  void TearDown() override {
    SetVolumeStandIn({});
    UnpinClock();
  }
  void Images(const std::string& src) {
    for (const char* v : {"C", "D"}) {
      const std::string folder = src + "\\" + v;
      fs::create_directories(W(folder));
      WriteFile(folder + "\\" + v + "_full.spf", std::string(70000, *v));
      WriteFile(folder + "\\" + v + "_full_i01.spi", std::string("increment of ") + v);
    }
  }
  // The job: the sources below src, the destinations below disk (its identity folder).
  bool Run(const std::string& src, const std::string& disk) {
    const std::string sep = disk.back() == '\\' ? "" : "\\";
    WriteFile(job, "[Main]\r\nSystemDiskAllowed=1\r\nMaxImageAgeHours=0\r\nIDPath=" + disk +
                       "\r\nSource=" + src + "\\C," + src + "\\D\r\nDestination=" + disk + sep + "C," + disk +
                       sep + "D\r\nVolume=C,D\r\n");
    TBackupRunner runner(logger, view, ParseSwitches({"-h"}));
    runner.SetJobSettingsPath(job);
    runner.RunBackup();
    return runner.LastRunHadErrors();
  }
  std::string Shown() const {
    std::string r;
    for (const std::string& l : view.memo) r += l + "\n";
    return r;
  }
  // Each volume's chain on the disk, byte for byte, with a manifest sha256sum accepts. The names
  // are listed through the wide calls, which take the long form.
  void ExpectCopied(const std::string& src, const std::string& disk) {
    for (const std::string v : {"C", "D"}) {
      const std::string from = src + "\\" + v + "\\", to = disk + "\\" + v + "\\";
      std::set<std::string> names;
      WIN32_FIND_DATAW found;
      const HANDLE h = FindFirstFileW(W(to + "*").c_str(), &found);
      for (bool more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &found))
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
          names.insert(fs::path(found.cFileName).string());
      if (h != INVALID_HANDLE_VALUE) FindClose(h);
      EXPECT_EQ(names, (std::set<std::string>{v + "_full.spf", v + "_full_i01.spi", "SHA256SUMS"}))
          << to << Shown();
      for (const std::string& name : {v + "_full.spf", v + "_full_i01.spi"})
        if (names.count(name)) {
          EXPECT_EQ(ReadFile(to + name), ReadFile(from + name)) << name;
        }
      std::string output;
      EXPECT_TRUE(Sha256sumCheck(to, &output)) << to << ":\n" << output;
    }
  }

  // The images below src, and the disk's folder under a drive letter of its own (drive): false
  // when no letter can be had.
  bool DiskOnADrive() {
    fs::create_directories(W(folder));
    Images(src);
    drive = std::make_unique<TDriveLetter>(folder);
    return !drive->Letter().empty();
  }

  TSealedEnv env;
  TScriptedUi ui;
  TQorvLogger logger;
  TRunRecorder view;
  TTempDir dir;
  std::string job = dir / "job.ini";
  std::string src = dir / "src", folder = dir / "disk";
  std::unique_ptr<TDriveLetter> drive;
};

// The disk's own folder is short (a drive's root, as a rule); the images and their copies lie deep
// below folders of long names.
TEST_F(WindowsRun, NamesPastTheOldLimitAreCopiedWhole) {
  std::string deep;
  while (deep.size() < 300) deep += "\\a_folder_with_a_rather_long_name_of_its_own";
  const std::string src = dir.Path() + deep + "\\src", disk = dir / "disk";
  ASSERT_GT(disk.size() + deep.size() + std::string("\\C\\C_full_i01.spi").size(), 260u);
  fs::create_directories(W(disk));
  Images("\\\\?\\" + src);
  WriteFile(job, "[Main]\r\nSystemDiskAllowed=1\r\nMaxImageAgeHours=0\r\nIDPath=" + disk +
                     "\r\nSource=" + src + "\\C," + src + "\\D\r\nDestination=" + disk + deep + "\\C," +
                     disk + deep + "\\D\r\nVolume=C,D\r\n");
  TBackupRunner runner(logger, view, ParseSwitches({"-h"}));
  runner.SetJobSettingsPath(job);
  runner.RunBackup();
  EXPECT_FALSE(runner.LastRunHadErrors()) << Shown();
  ExpectCopied("\\\\?\\" + src, "\\\\?\\" + disk + deep);
}

// The disk written in the long form, or its identity folder deeper than the old limit: either is
// the disk as any other spelling is.
TEST_F(WindowsRun, TheDiskInTheLongFormOrPastTheOldLimitIsTheDisk) {
  std::string deep = folder;
  while (deep.size() < 300) deep += "\\a_folder_with_a_rather_long_name_of_its_own";
  struct {
    const char* name;
    std::string disk, seen;  // as the job writes it; as the test reads it
  } cases[] = {
      {"the long form", "\\\\?\\" + folder, "\\\\?\\" + folder},
      {"past the old limit", deep, "\\\\?\\" + deep},
  };
  Images(src);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(W(folder));
    fs::create_directories(W(c.seen));
    view.memo.clear();
    EXPECT_FALSE(Run(src, c.disk)) << Shown();
    ExpectCopied(src, c.seen);
  }
}

TEST_F(WindowsRun, AShareIsTheDiskWhereTheSystemServesOne) {
  // The administrative share of the drive the temporary folder is on, by both spellings.
  const std::string tmp = dir.Path();
  if (tmp.size() < 3 || tmp[1] != ':') GTEST_SKIP() << "the temporary folder is on no drive letter";
  const std::string rest = tmp.substr(2);
  const std::string share = std::string("\\\\localhost\\") + tmp[0] + "$" + rest;
  TFileInfo info;
  if (!PathInfo(share, info))
    GTEST_SKIP() << "no share is served here (Wine serves none): " << share << " cannot be reached";
  Images(src);
  for (const std::string& disk : {share + "\\share", "\\\\?\\UNC\\" + share.substr(2) + "\\unc"}) {
    SCOPED_TRACE(disk);
    fs::create_directories(W(disk));
    view.memo.clear();
    EXPECT_FALSE(Run(src, disk)) << Shown();
    ExpectCopied(src, disk);
  }
}

// The imaging product writing the newest increment: it lets others read (and write) beside it but
// not delete; or, stricter, lets nobody in. Either way the source stays whole and the writer's
// handle good, and the disk keeps what it had when the image cannot be read.
TEST_F(WindowsRun, AnImageHeldOpenByItsWriterIsCopiedOrSaidAndNothingIsLost) {
  struct {
    const char* name;
    unsigned share;
    bool copied;
  } cases[] = {
      {"readers let in", ShareRead | ShareWrite, true},
      {"nobody let in", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir here;
    const std::string src = here / "src", disk = here / "disk";
    fs::create_directories(W(disk + "\\C"));
    Images(src);
    // Last week's chain on the disk: the run may drop it only for a whole new one.
    WriteFile(disk + "\\C\\C_old.spf", "last week");
    const std::string held = src + "\\C\\C_full_i02.spi";
    TFile writer = TFile::CreateAlways(held, c.share);
    ASSERT_TRUE(writer.IsOpen());
    ASSERT_TRUE(writer.WriteAll("written so far", 14));
    ASSERT_TRUE(writer.Flush());
    view.memo.clear();
    const bool hadErrors = Run(src, disk);
    // The writer goes on as if nobody had looked.
    EXPECT_TRUE(writer.WriteAll(" and more", 9));
    writer.Close();
    EXPECT_EQ(ReadFile(held), "written so far and more");
    if (c.copied) {
      EXPECT_FALSE(hadErrors) << Shown();
      EXPECT_EQ(ReadFile(disk + "\\C\\C_full_i02.spi"), "written so far");
      EXPECT_FALSE(fs::exists(W(disk + "\\C\\C_old.spf")));
    } else {
      EXPECT_TRUE(hadErrors) << Shown();
      EXPECT_THAT(view.memo, Contains(HasSubstr("C_full_i02.spi"))) << Shown();
      EXPECT_FALSE(fs::exists(W(disk + "\\C\\C_full_i02.spi")));
      // What could be copied is whole; nothing half-copied stands under an image's name.
      EXPECT_EQ(ReadFile(disk + "\\C\\C_full.spf"), std::string(70000, 'C'));
    }
    // The other volume never pays for it.
    EXPECT_EQ(ReadFile(disk + "\\D\\D_full_i01.spi"), "increment of D");
  }
}

// Wine forgets a drive letter dropped from its prefix only in part, so the tests that give one
// come last.
TEST_F(WindowsRun, DriveLetterDestinationsAreTheDisk) {
  if (!DiskOnADrive()) GTEST_SKIP() << "no drive letter can be given to a folder here";
  const std::string letter = drive->Letter();
  // Wine answers a letter put on a folder of another drive with either drive's serial number, as
  // it happens to find the drive; Windows with the one volume's. The letter's paths are one disk.
  SetVolumeStandIn([&](const std::string& path) -> std::optional<uint64_t> {
    return path.rfind(letter, 0) == 0 ? std::optional<uint64_t>(0x1111AAAA) : std::nullopt;
  });
  struct {
    const char* name;
    std::string disk;
  } cases[] = {
      {"the drive's root", letter + "\\"},
      {"a folder of the drive", letter + "\\Backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(W(c.disk));
    view.memo.clear();
    EXPECT_FALSE(Run(src, c.disk)) << Shown();
    const std::string below = c.disk.back() == '\\' ? c.disk.substr(0, c.disk.size() - 1) : c.disk;
    ExpectCopied(src, below);
    // The files are where the letter leads, not in a folder of the working disk named after it.
    const std::string under = c.disk.substr(c.disk.find(':') + 1);
    EXPECT_TRUE(fs::exists(W(folder + under + (under.back() == '\\' ? "" : "\\") + "C\\C_full.spf")));
  }
}

// The disk swapped under its drive letter between two volumes: the letter and the folders are
// there still, only the volume's serial number tells. Nothing more goes onto the new disk.
TEST_F(WindowsRun, ANewSerialNumberMidRunStopsTheRunBeforeTheNextVolume) {
  if (!DiskOnADrive()) GTEST_SKIP() << "no drive letter can be given to a folder here";
  const std::string letter = drive->Letter();
  const std::string disk = letter + "\\";
  // Wine keeps a letter's serial number for the life of its server, so the swap is the stand-in's.
  bool swapped = false;
  SetVolumeStandIn([&](const std::string& path) -> std::optional<uint64_t> {
    if (path.rfind(letter, 0) != 0) return std::nullopt;
    return swapped ? 0x2222BBBB : 0x1111AAAA;
  });
  view.onProcess = [&] {
    if (!swapped && view.memo.back().rfind("Processing Volume D", 0) == 0) swapped = true;
  };
  EXPECT_TRUE(Run(src, disk));
  view.onProcess = {};
  EXPECT_THAT(view.memo, Contains("Backup disk at " + letter + " is gone: the run stops")) << Shown();
  EXPECT_EQ(ReadFile(folder + "\\C\\C_full_i01.spi"), "increment of C");
  EXPECT_FALSE(fs::exists(W(folder + "\\D"))) << Shown();
  EXPECT_THAT(view.memo, Not(Contains(HasSubstr("File copying " + src + "\\D")))) << Shown();
}

}  // namespace
}  // namespace tavik::test
