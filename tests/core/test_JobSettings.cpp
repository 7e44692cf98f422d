/*
 * Checks how the job settings are read: SplitList against a table of raw values, where the
 * settings file sits beside the program, and how TJobSettings turns a [Main] section into IDPath,
 * Volumes and VolumeJobs paired by position. The JobFile fixture writes a fresh job.ini into a
 * temporary folder before each read, so every check reads only its own lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/uJobSettings.h"
#include "platform/uSystem.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using test::TTempDir;
using test::WriteFile;
using V = std::vector<std::string>;

// One row of the SplitList table: name labels the generated test, value is the raw setting, and
// expected holds the entries in their order.
struct TSplitCase {
  const char* name;
  std::string value;
  V expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TSplitCase& c, std::ostream* os) {
  *os << c.name;
}

class SplitListRules : public ::testing::TestWithParam<TSplitCase> {};

TEST_P(SplitListRules, Entries) {
  // Each row runs as its own test named by its name field, so a failing row shows as, for example,
  // Table/SplitListRules.Entries/TrailingComma.
  EXPECT_EQ(SplitList(GetParam().value), GetParam().expected);
}

// The rows fix two endings apart: "a,b," yields an empty third entry, yet "a, " yields only "a",
// since a comma followed by nothing but blanks adds no entry.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitListRules,
    ::testing::Values(
        TSplitCase{"Empty", "", {}}, TSplitCase{"OnlyBlanks", " \t\x01 ", {}},
        TSplitCase{"One", "C:\\A", {"C:\\A"}}, TSplitCase{"Commas", "C:\\A,C:\\B", {"C:\\A", "C:\\B"}},
        TSplitCase{"BlanksSeparate", "C:\\My Images", {"C:\\My", "Images"}},
        TSplitCase{"ControlCharactersSeparate",
                   "a\tb\x1f"
                   "c",
                   {"a", "b", "c"}},
        TSplitCase{"BlanksAroundCommas", "  a ,  b\t,\tc  ", {"a", "b", "c"}},
        TSplitCase{"TrailingComma", "a,b,", {"a", "b", ""}},
        TSplitCase{"CommaThenBlankAtEndAddsNothing", "a, ", {"a"}}, TSplitCase{"LoneComma", ",", {"", ""}},
        TSplitCase{"LeadingComma", ",a", {"", "a"}}, TSplitCase{"TwoCommas", "a,,b", {"a", "", "b"}},
        TSplitCase{"CommasWithBlanksBetween", "a, ,b", {"a", "", "b"}},
        TSplitCase{"QuotedKeepsBlanksAndCommas", "\"C:\\My Images\",\"x, y\"", {"C:\\My Images", "x, y"}},
        TSplitCase{"DoubledQuote", "\"say \"\"hi\"\"\",b", {"say \"hi\"", "b"}},
        TSplitCase{"UnclosedQuoteRunsToTheEnd", "a,\"b c, d", {"a", "b c, d"}},
        TSplitCase{"TextRightAfterClosingQuote", "\"a\"b,c", {"a", "b", "c"}},
        TSplitCase{"EmptyQuoted", "\"\",x", {"", "x"}},
        TSplitCase{"QuoteInsideUnquotedEntry", "a\"b c", {"a\"b", "c"}},
        TSplitCase{"HighBytesAreText", "\xe9t\xe9,\xff", {"\xe9t\xe9", "\xff"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A path as this system writes it.
std::string Native(std::string path) {
  // The tests spell paths with '/', and this swaps in the system's separator, so "/opt/tavik"
  // becomes "\opt\tavik" where PathDelim is a backslash.
  std::replace(path.begin(), path.end(), '/', PathDelim);
  return path;
}

TEST(JobSettingsPath, ExtensionReplacedOrAdded) {
  EXPECT_EQ(JobSettingsPathFor(Native("/opt/tavik/TavikBackupCopy.exe")),
            Native("/opt/tavik/TavikBackupCopy.ini"));
  EXPECT_EQ(JobSettingsPathFor(Native("/opt/tavik/TavikBackupCopy")),
            Native("/opt/tavik/TavikBackupCopy.ini"));
  // The dot in "v1.2" belongs to a folder, not the file name, so ".ini" is added rather than
  // replacing ".2/tavik".
  EXPECT_EQ(JobSettingsPathFor(Native("/opt/v1.2/tavik")), Native("/opt/v1.2/tavik.ini"));
  // The test program has no extension on Linux; on Windows its ".exe" gives way.
  std::string program = ExecutablePath();
  // A backslash separator is taken as Windows, and the four characters of ".exe" are cut before
  // ".ini" is expected in their place.
  if (PathDelim == '\\') program.resize(program.size() - 4);
  EXPECT_EQ(JobSettingsPath(), program + ".ini");
  EXPECT_EQ(TJobSettings().Path(), JobSettingsPath());
}

class JobFile : public ::testing::Test {
 protected:
  // Writes mainLines under a [Main] header with CRLF line ends, overwriting any earlier job.ini,
  // so each line passed in must end with "\r\n".
  TJobSettings Job(const std::string& mainLines) {
    WriteFile(dir_ / "job.ini", "[Main]\r\n" + mainLines);
    return TJobSettings(dir_ / "job.ini");
  }
  TTempDir dir_;
};

TEST_F(JobFile, IDPathGetsItsTrailingSeparator) {
  EXPECT_EQ(Job("IDPath=" + Native("/media/backup") + "\r\n").IDPath(), Native("/media/backup/"));
  EXPECT_EQ(Job("IDPath=" + Native("/media/backup/") + "\r\n").IDPath(), Native("/media/backup/"));
  // An empty IDPath stays empty rather than becoming a lone separator.
  EXPECT_EQ(Job("IDPath=\r\n").IDPath(), "");
  EXPECT_EQ(Job("").IDPath(), "");
}

TEST_F(JobFile, MissingFileHasNoVolumes) {
  TJobSettings job(dir_ / "absent.ini");
  EXPECT_TRUE(job.VolumeJobs().empty());
  EXPECT_EQ(job.IDPath(), "");
}

// Volumne is read only when Volume has no entry with anything but blanks; "Volume=,B" still wins
// despite its empty first entry.
TEST_F(JobFile, VolumneOnlyWhenVolumeYieldsNothing) {
  EXPECT_EQ(Job("Volume=\r\nVolumne=P1,P2\r\n").Volumes(), (V{"P1", "P2"}));
  EXPECT_EQ(Job("Volumne=P1\r\n").Volumes(), (V{"P1"}));
  EXPECT_EQ(Job("Volume=\" \",\r\nVolumne=P1\r\n").Volumes(), (V{"P1"}));  // entries of blanks only
  EXPECT_EQ(Job("Volume=A\r\nVolumne=P1,P2\r\n").Volumes(), (V{"A"}));     // never merged
  EXPECT_EQ(Job("Volume=,B\r\nVolumne=P1,P2\r\n").Volumes(), (V{"", "B"}));
}

TEST_F(JobFile, VolumesPairedByPosition) {
  // Source yields four entries, counting the empty one after its trailing comma, Destination three
  // and Volume two, so four jobs come back. A job past the end of a list has that list's Has flag
  // false, and Complete is true only when the destination and volume are both present and
  // non-empty.
  auto jobs = Job("Source=/s/a,/s/b,/s/c,\r\nDestination=/d/a,,/d/c\r\nvolume=VA,VB\r\n").VolumeJobs();
  ASSERT_EQ(jobs.size(), 4u);
  struct TExpect {
    const char *source, *dest, *volume;
    bool hasDest, hasVolume, complete;
  };
  const TExpect expected[] = {{"/s/a", "/d/a", "VA", true, true, true},
                              {"/s/b", "", "VB", true, true, false},
                              {"/s/c", "/d/c", "", true, false, false},
                              {"", "", "", false, false, false}};
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jobs[i].Source, expected[i].source);
    EXPECT_EQ(jobs[i].Destination, expected[i].dest);
    EXPECT_EQ(jobs[i].Volume, expected[i].volume);
    EXPECT_EQ(jobs[i].HasDestination, expected[i].hasDest);
    EXPECT_EQ(jobs[i].HasVolume, expected[i].hasVolume);
    EXPECT_EQ(jobs[i].Complete(), expected[i].complete);
  }
}

TEST_F(JobFile, QuotedEntryInsideAListStaysWhole) {
  // The unquoted blank splits "/s/My Images" in two, so the sources shift by one: "Images" is
  // paired with "/d/2", and "/s/b" becomes a third source with no destination.
  auto unquoted = Job("Source=/s/My Images,/s/b\r\nDestination=/d/1,/d/2\r\nVolume=V1,V2\r\n").VolumeJobs();
  ASSERT_EQ(unquoted.size(), 3u);
  EXPECT_EQ(unquoted[1].Source, "Images");
  EXPECT_EQ(unquoted[1].Destination, "/d/2");

  auto quoted =
      Job("Source=\"/s/My Images\",\"/s/b\"\r\nDestination=/d/1,/d/2\r\nVolume=V1,V2\r\n").VolumeJobs();
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_EQ(quoted[0].Source, "/s/My Images");
  EXPECT_EQ(quoted[1].Source, "/s/b");
  EXPECT_EQ(quoted[1].Destination, "/d/2");

  // A value wholly in one pair of quotes loses that pair first, so its blank separates again.
  auto enclosed = Job("Source=\"/s/My Images\"\r\n").Sources();
  EXPECT_EQ(enclosed, (V{"/s/My", "Images"}));
}

}  // namespace
}  // namespace tavik
