// The built program run as the scheduler runs it ("-h") onto backup disks as they come: an
// exFAT disk, blind to case, reached through FUSE; and a disk whose last night was cut short by a
// kill. What counts is what the disk holds afterwards, checked as any machine checks it
// (sha256sum -c), and what the run log and the exit status say.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notify/uNotifier.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SmtpServers.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The path of a system tool, or "" where it is not installed.
std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return "";
}

// Runs a system tool to its end; "" when it succeeded, else what it said.
std::string RunTool(const std::string& folder, const std::vector<std::string>& args,
                    std::string* out = nullptr) {
  test::TProgramLaunch launch;
  launch.program = args.front();
  launch.args.assign(args.begin() + 1, args.end());
  launch.workDir = folder;
  launch.outPrefix = folder + "/tool";
  launch.timeoutSeconds = 60;
  const test::TProgramRun run = test::RunProgram(launch);
  if (out) *out = run.out;
  return run.status == 0 ? "" : fs::path(args.front()).filename().string() + " failed: " + run.output;
}

// An exFAT disk of the test's own: a file of its folder made into a loop device and mounted
// through FUSE (the kernel here has no exFAT driver), unmounted and let go however the test ends.
// Why() says what was missing where it could not be made.
class TExFatDisk {
 public:
  TExFatDisk(const std::string& folder, const std::string& at) : folder_(folder), at_(at) {
    const std::string mkfs = Tool("mkfs.exfat"), mount = Tool("mount.exfat-fuse"), losetup = Tool("losetup");
    if (::geteuid() != 0) {
      why_ = "a loop device needs root";
    } else if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no /dev/fuse here";
    } else if (mkfs.empty() || mount.empty() || losetup.empty()) {
      why_ = "mkfs.exfat, mount.exfat-fuse or losetup is not installed (packages exfatprogs, exfat-fuse)";
    } else {
      const std::string image = folder + "/exfat.img";
      test::WriteFile(image, "");
      fs::resize_file(image, 64 << 20);
      fs::create_directories(at);
      std::string device;
      why_ = RunTool(folder, {mkfs, image});
      if (why_.empty()) why_ = RunTool(folder, {losetup, "--find", "--show", image}, &device);
      device.erase(device.find_last_not_of("\n") + 1);
      if (why_.empty()) device_ = device;
      if (why_.empty()) why_ = RunTool(folder, {mount, device_, at});
      mounted_ = why_.empty();
    }
  }
  ~TExFatDisk() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    if (!device_.empty()) RunTool(folder_, {Tool("losetup"), "--detach", device_});
  }
  TExFatDisk(const TExFatDisk&) = delete;
  TExFatDisk& operator=(const TExFatDisk&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::string folder_, at_, device_, why_;
  bool mounted_ = false;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The names SHA256SUMS lists, each as sha256sum reads it.
std::set<std::string> Listed(const std::string& folder) {
  std::set<std::string> names;
  std::istringstream in(test::ReadFile(folder + "/SHA256SUMS"));
  for (std::string line; std::getline(in, line);)
    if (line.size() > 66) names.insert(line.substr(66));
  return names;
}

class BackupDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "work", "source", "disk"}) fs::create_directories(root / d);
    program = root / "bin/TavikBackupCopy";
    fs::copy_file(TAVIK_PROGRAM, program);
    server.Start();
    TNotifier n;
    n.SMTPServer = "127.0.0.1";
    n.SMTPPort = server.Port();
    n.SMTPFrom = "backup@example.org";
    n.ErrorEmails = "admin@example.org";
    n.BackupCompleteEmails = "admin@example.org";
    SaveSettings(n);
  }

  std::string Src(const std::string& name) const { return root / "source" + "/" + name; }
  // Days before today: a disk's copy dated the night it was made is newer than all of them.
  static long long DaysAgo(int days) {
    return (static_cast<long long>(::time(nullptr)) / 86400 - days) * 86400 + 7200;
  }
  // An image file of the source: bytes that tell it from every other, dated as given.
  void Image(const std::string& name, size_t size, long long mtime) {
    std::string bytes(size, '\0');
    uint32_t x = static_cast<uint32_t>(std::hash<std::string>()(name)) | 1;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    test::WriteFile(Src(name), bytes);
    test::SetMTime(Src(name), mtime);
  }
  void WriteJob(const std::string& destination) {
    test::WriteFile(program + ".ini",
                    "[Main]\nSystemDiskAllowed=1\nMaxImageAgeHours=0\nSource=" + root / "source" +
                        "\nDestination=" + destination + "\nVolume=SRV_C_VOL\n");
  }
  test::TProgramLaunch Launch(const std::vector<std::string>& args) {
    const std::string runtime = root / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    test::TProgramLaunch launch;
    launch.program = program;
    launch.args = args;
    launch.workDir = root / "work";
    launch.outPrefix = root / ("output-" + std::to_string(++runs_));
    launch.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime}};
    return launch;
  }
  test::TProgramRun Run() { return test::RunProgram(Launch({"-h"})); }
  // The run log of the last run: the one log file of the all-users folder.
  std::string Log() const {
    for (const auto& e : fs::recursive_directory_iterator(env.ProgramData()))
      if (e.path().extension() == ".log") return test::ReadFile(e.path().string());
    return "";
  }

  // The folder holds the source's files named, each once in any case, byte for byte with its
  // source's time (the disk's two seconds), and SHA256SUMS lists each of them and passes.
  void ExpectHolds(const std::string& folder, const std::vector<std::string>& names) {
    std::map<std::string, std::string> disk;  // by the name's lower case
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() != "SHA256SUMS") disk[Lower(e.path().filename().string())] = e.path().string();
    std::set<std::string> want, listed;
    for (const std::string& n : names) want.insert(Lower(n));
    for (const std::string& n : Listed(folder)) listed.insert(Lower(n));
    EXPECT_EQ(listed, want) << "SHA256SUMS lists another set of files";
    EXPECT_EQ(disk.size(), names.size());
    for (const std::string& n : names) {
      const auto it = disk.find(Lower(n));
      ASSERT_NE(it, disk.end()) << n << " is not on the disk";
      EXPECT_TRUE(test::ReadFile(it->second) == test::ReadFile(Src(n))) << n << " differs from its source";
      const auto copy = fs::last_write_time(it->second), source = fs::last_write_time(Src(n));
      EXPECT_LE(std::chrono::abs(copy - source), std::chrono::seconds(1))
          << n << " has not its source's time";
    }
    std::string output;
    EXPECT_TRUE(test::Sha256sumCheck(folder, &output)) << output;
  }

  test::TSealedEnv env;
  test::TTempDir root;
  test::TAioSmtpServer server;
  std::string program;

 private:
  int runs_ = 0;
};

// An exFAT disk holding the chain in lower case, its full image and its last incremental cut
// short: each is copied again under the source's name, which takes the old one's place (the
// FUSE driver gives each spelling an inode of its own), and no copy is deleted by the old name.
// The copies keep their sources' times, so the next night's newer chain is carried, not refused
// as older than the disk's copy.
TEST_F(BackupDisk, AnExFatDiskHoldingTheChainInOtherCaseKeepsEveryCopy) {
  const std::string disk = root / "disk", dest = disk + "/vol1";
  TExFatDisk exfat(root.Path(), disk);
  if (!exfat.Mounted()) GTEST_SKIP() << exfat.Why();
  const std::vector<std::string> chain = {"SRV_C_VOL-b001.spf", "SRV_C_VOL-b001-i001.spi",
                                          "SRV_C_VOL-b001-i002.spi"};
  Image(chain[0], 300000, DaysAgo(9));
  Image(chain[1], 7000, DaysAgo(8) + 1);
  Image(chain[2], 9000, DaysAgo(7) + 1);
  fs::create_directories(dest);
  for (const std::string& n : chain) {
    const std::string copy = dest + "/" + Lower(n);
    fs::copy_file(Src(n), copy);
    if (n == chain[1]) {
      test::SetMTime(copy, DaysAgo(8));  // whole, of its source's time
    } else {
      fs::resize_file(copy, 100);
      test::SetMTime(copy, DaysAgo(20));
    }
  }
  WriteJob(dest);

  test::TProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.output << Log();
  EXPECT_THAT(Log(), Not(HasSubstr("File deleted")));
  ExpectHolds(dest, chain);

  Image("SRV_C_VOL-b002.spf", 200000, DaysAgo(3));
  Image("SRV_C_VOL-b002-i001.spi", 5000, DaysAgo(2));
  run = Run();
  EXPECT_EQ(run.status, 0) << run.output << Log();
  EXPECT_THAT(Log(), Not(HasSubstr("newer than the newest full backup")));
  ExpectHolds(dest, {"SRV_C_VOL-b002.spf", "SRV_C_VOL-b002-i001.spi"});
}

// A night killed half way through its chain has renamed its copies into place but not yet written
// their entries; the next good night finds them whole against their source and enters them, so
// the manifest covers the whole chain without waiting for a --verify.
TEST_F(BackupDisk, TheNightAfterOneCutShortListsTheWholeChain) {
  const std::string strace = Tool("strace"), dest = root / "disk/vol1";
  if (strace.empty()) GTEST_SKIP() << "strace (which cuts the night short) is not installed";
  std::vector<std::string> chain = {"SRV_C_VOL-b001.spf", "SRV_C_VOL-b001.md5"};
  Image(chain[0], 200000, DaysAgo(20));
  Image(chain[1], 40, DaysAgo(20));
  for (int i = 1; i <= 30; ++i) {
    chain.push_back("SRV_C_VOL-b001-i" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".spi");
    Image(chain.back(), 3000 + static_cast<size_t>(i), DaysAgo(19) + i * 60);
  }
  fs::create_directories(dest);
  WriteJob(dest);

  // Killed as it names its twelfth copy (a copy takes its name by a link or a rename), through a
  // shell that tells how it ended.
  const std::string names = "linkat,rename,renameat,renameat2";
  test::TProgramLaunch cut =
      Launch({"-c", R"("$0" "$@"; echo "ended $?")", strace, "-f", "-qq", "-o", "/dev/null", "-e",
              "trace=" + names, "-e", "inject=" + names + ":signal=KILL:when=12", program, "-h"});
  cut.program = "/bin/sh";
  const test::TProgramRun killed = test::RunProgram(cut);
  if (killed.err.find("ptrace") != std::string::npos)
    GTEST_SKIP() << "strace may not trace here: " << killed.err;
  ASSERT_THAT(killed.out, HasSubstr("ended 137")) << killed.output;
  const size_t copied = static_cast<size_t>(
      std::count_if(fs::directory_iterator(dest), fs::directory_iterator(), [](const fs::directory_entry& e) {
        return e.path().extension() == ".spi" || e.path().extension() == ".spf";
      }));
  ASSERT_GT(copied, 2u) << "the night was cut before it copied anything to enter";
  ASSERT_LT(copied, chain.size() - 1) << "the night was not cut short";
  ASSERT_FALSE(fs::exists(dest + "/SHA256SUMS"));

  const test::TProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.output << Log();
  EXPECT_THAT(Log(), HasSubstr("entered in SHA256SUMS, found whole against their source"));
  EXPECT_THAT(Log(), Not(HasSubstr("without an entry")));
  ExpectHolds(dest, chain);
}

}  // namespace
}  // namespace tavik
