// Files by name and handle, as the copier and the settings use them, on either system.
#include "platform/uFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/uLockFile.h"
#include "platform/uSafeFiles.h"
#include "platform/uSystem.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

constexpr bool kWindows = PathDelim == '\\';

std::string ReadAll(TFile& f) {
  std::string r;
  char buf[7];  // smaller than the contents, so reads continue where they stopped
  for (long long n; (n = f.Read(buf, sizeof buf)) > 0;) r.append(buf, static_cast<size_t>(n));
  return r;
}

// Writes, renames over, reads back and removes the file at path, as a night's copy does.
void RoundTrip(const std::string& path, const std::string& other) {
  TFile out = TFile::CreateAlways(path, ShareNone);
  ASSERT_TRUE(out.IsOpen()) << path << ": " << out.Error();
  ASSERT_TRUE(out.WriteAll("first version, long", 19));
  ASSERT_TRUE(out.Flush());
  ASSERT_TRUE(out.Close());
  // Always a new empty file: nothing of the longer first version is left.
  out = TFile::CreateAlways(path, ShareNone);
  ASSERT_TRUE(out.WriteAll("second", 6));
  ASSERT_TRUE(out.Close());

  TFile in = TFile::OpenRead(path, ShareRead);
  ASSERT_TRUE(in.IsOpen());
  EXPECT_EQ(ReadAll(in), "second");
  EXPECT_EQ(in.Read(nullptr, 0), 0);
  in.Close();

  ASSERT_TRUE(ReplaceFileContent(other, "older"));
  ASSERT_TRUE(RenameReplacing(path, other)) << LastFileError();
  std::string content;
  ASSERT_TRUE(ReadWholeFile(other, content));
  EXPECT_EQ(content, "second");
  bool missing = false;
  EXPECT_FALSE(ReadWholeFile(path, content, &missing));
  EXPECT_TRUE(missing);

  EXPECT_TRUE(RemoveFile(other));
  EXPECT_FALSE(RemoveFile(other));
  EXPECT_NE(LastFileError(), 0);
  EXPECT_FALSE(TFile::OpenRead(other, ShareRead).IsOpen());
}

TEST(Files, WriteRenameReadRemove) {
  TTempDir dir;
  RoundTrip(dir / "copy.spi", dir / "image.spi");
}

// Past the old 260-character limit Windows takes a name only in its \\?\ form; the caller
// never writes that form itself.
// Read in pieces of whole lines, a file comes out as it is, across pieces, a line longer than a
// piece and a last line without its end; within a limit, its first bytes.
TEST(Files, ReadLinesWithinHandsOverWholeLines) {
  TTempDir dir;
  std::string text;
  for (int i = 0; text.size() < 3'000'000; ++i)
    text += std::string(static_cast<size_t>(i % 300), 'a' + i % 26) + "\r\n";
  text += std::string(1'500'000, 'x') + "\n" + "last line";
  WriteFile(dir / "f", text);
  for (const size_t limit : {text.size() + 1, size_t{2'345'678}}) {
    SCOPED_TRACE(limit);
    std::string got, why;
    size_t total = 0, pieces = 0;
    int err = 0;
    bool whole = true;
    ASSERT_TRUE(ReadLinesWithin(
        dir / "f", limit,
        [&](std::string_view piece) {
          // Only the piece that ends the read may end inside a line.
          whole =
              whole && (got.size() + piece.size() == std::min(limit, text.size()) || piece.back() == '\n');
          got.append(piece);
          ++pieces;
        },
        total, why, err));
    EXPECT_EQ(got, text.substr(0, limit));
    EXPECT_EQ(total, got.size());
    EXPECT_TRUE(whole);
    EXPECT_GT(pieces, 2u);
  }
}

TEST(Files, PathsPastTheOldLimit) {
  TTempDir dir;
  const std::string folder = dir / std::string(200, 'f');
  std::filesystem::create_directory(folder);
  const std::string path = folder + PathDelim + std::string(150, 'a') + ".spi";
  ASSERT_GT(path.size(), 300u);
  RoundTrip(path, folder + "/" + std::string(150, 'b') + ".spi");
  std::filesystem::remove(folder);
}

TEST(Files, ReplaceContentLeavesNoTemporaryBehind) {
  TTempDir dir;
  const std::string file = dir / "settings.ini";
  ASSERT_TRUE(ReplaceFileContent(file, "[A]\r\nK=1\r\n"));
  ASSERT_TRUE(ReplaceFileContent(file, "[A]\r\nK=2\r\n"));
  EXPECT_EQ(ReadFile(file), "[A]\r\nK=2\r\n");
  int names = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(names, 1);
  // A folder in the way: nothing replaced, and the failure told.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(ReplaceFileContent(dir / "folder", "x"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

// An image the imaging product is still writing: it lets others read and write beside it, but
// not delete. A copy must still be able to read it, and must not take it away.
TEST(Files, AnImageHeldOpenWithoutShareDelete) {
  if (!kWindows) GTEST_SKIP() << "POSIX has no share modes: every open file may be read and unlinked";
  constexpr int kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
  TTempDir dir;
  const std::string image = dir / "Server_C_VOL-b001-i0003.spi";
  TFile writer = TFile::CreateAlways(image, ShareRead | ShareWrite);
  ASSERT_TRUE(writer.IsOpen());
  ASSERT_TRUE(writer.WriteAll("increment", 9));
  ASSERT_TRUE(writer.Flush());

  // Letting others read but not write is refused while a writer has it open.
  TFile strict = TFile::OpenRead(image, ShareRead);
  EXPECT_FALSE(strict.IsOpen());
  EXPECT_EQ(strict.Error(), kSharingViolation);

  TFile reader = TFile::OpenRead(image, ShareRead | ShareWrite);
  ASSERT_TRUE(reader.IsOpen()) << reader.Error();
  EXPECT_EQ(ReadAll(reader), "increment");
  std::string whole;
  EXPECT_TRUE(ReadWholeFile(image, whole));
  EXPECT_EQ(whole, "increment");

  EXPECT_FALSE(RemoveFile(image));
  EXPECT_EQ(LastFileError(), kSharingViolation);
  EXPECT_FALSE(RenameReplacing(image, dir / "moved.spi"));
  reader.Close();
  writer.Close();
  EXPECT_TRUE(RemoveFile(image));
}

// A second taker waits until the first lets go, whatever spelling of the folder's name it uses.
TEST(Files, FolderLockWaitsForItsHolder) {
  TTempDir dir;
  const std::string folder = dir / "Settings";
  ASSERT_TRUE(MakeFolder(folder, -1));
  std::string other = folder + PathDelim;
  if (kWindows)
    for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::atomic<bool> released{false};
  bool tookAfterRelease = false;
  std::thread taker;
  {
    const TFolderLock first(folder);
    ASSERT_TRUE(first.Held());
    taker = std::thread([&] {
      const TFolderLock second(other);
      tookAfterRelease = second.Held() && released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
  }
  taker.join();
  EXPECT_TRUE(tookAfterRelease);
  EXPECT_FALSE(TFolderLock(dir / "missing").Held());
}

// The run lock: a second holder is told the lock is busy and can read the first one's number,
// takes the lock once the first lets go, and a lock that cannot be opened is no busy one.
TEST(Files, LockFileIsHeldByOneAtATime) {
  TTempDir dir;
  const std::string path = dir / "TavikBackup.lock";
  TLockFile first, second;
  bool busy = true;
  int err = 0;
  ASSERT_TRUE(first.TryLock(path, busy, err)) << err;
  EXPECT_FALSE(busy);
  first.WriteNumber(4242);
  EXPECT_FALSE(second.TryLock(path, busy, err));
  EXPECT_TRUE(busy);
  EXPECT_FALSE(second.Locked());
  EXPECT_EQ(second.ReadNumber(), 4242);
  // A shorter number replaces a longer one whole.
  first.WriteNumber(7);
  EXPECT_EQ(second.ReadNumber(), 7);
  first.Close();
  EXPECT_TRUE(second.TryLock(path, busy, err)) << err;
  EXPECT_TRUE(second.Locked());
  EXPECT_EQ(second.ReadNumber(), 7) << "the number stays when the lock is let go";
  TLockFile third;
  EXPECT_FALSE(third.TryLock(dir / "missing/TavikBackup.lock", busy, err));
  EXPECT_FALSE(busy);
  EXPECT_TRUE(MissingFileCode(err));
}

}  // namespace
}  // namespace tavik
