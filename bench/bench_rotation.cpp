// Wall time of one volume's rotation for a chain of N/10 and N small incrementals (N = 10,000):
// onto an empty destination (everything copied) and again onto the full one (nothing to copy),
// beside rsync -a --fsync of the same chain into an empty folder, with the run's own log lines.
// Each copy is timed twice, taking turns with rsync; the better of each pair counts. Beside the
// ratios of wall time, the same runs' processor time, which the disk's waits do not move.
//   bench_rotation [folder] [largest N]   (or TAVIK_BENCH_DIR; default: a new folder under /tmp)
// Goals: t(N)/t(N/10) at most 11 for both (bench/run-all.sh gives N = 100,000), the copy of N
// within 1.5x of rsync, peak memory under 64 MB. Removes everything it wrote.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchChain.h"
#include "bench/BenchSupport.h"

namespace {

using tavik::bench::Run;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A chain made and settled on the disk, so the first writer timed pays none of its flush.
void MakeChain(const std::string& folder, int n) {
  tavik::bench::MakeChain(folder, n);
  Run({"sync"});
}

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The processor time this process has had, user and system: what the rotation itself costs,
// apart from the waits for the disk that the VM's other tenants move from turn to turn.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The wall time of one rotation; its processor time goes into cpu.
double Rotate(const std::string& src, const std::string& dst, double& cpu) {
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  tavik::bench::RotateChain(src, dst);
  const double wall = Since(t0);
  cpu = CpuSeconds() - c0;
  return wall;
}

double Rsync(const std::string& src, const std::string& dst) {
  const auto t0 = Clock::now();
  if (!Run({"rsync", "-a", "--fsync", src + "/", dst + "/"})) return -1;
  return Since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  bool own = false;
  const std::string base = tavik::bench::BenchFolder(argc > 1 ? argv[1] : nullptr, own);
  if (base.empty()) return 1;
  const int largest = argc > 2 ? std::atoi(argv[2]) : 10000;
  // The run log and the settings go into the bench's folder, never the machine's.
  const bool hadEnv = fs::exists(base + "/env");
  for (const char* var : {"PROGRAMDATA", "XDG_DATA_HOME", "HOME"}) {
    fs::create_directories(base + "/env");
    ::setenv(var, (base + "/env").c_str(), 1);
  }
  const bool haveRsync = Run({"sh", "-c", "rsync --version >/dev/null"});

  struct TRow {
    int n;
    double empty, full, rsync;
    double emptyCpu, fullCpu;  // of the better runs
  };
  std::vector<TRow> rows;
  for (int n : {largest / 10, largest}) {
    const std::string src = base + "/src" + std::to_string(n), dst = base + "/dst" + std::to_string(n),
                      rs = base + "/rsync" + std::to_string(n);
    MakeChain(src, n);
    TRow row{n, 0, 0, -1, 0, 0};
    // The file system's state after one writer's thousands of new files weighs on the next
    // writer's: the rotation and rsync take turns going first, and each is timed twice.
    double rotations[2] = {}, rotationCpus[2] = {}, rsyncs[2] = {-1, -1};
    for (int round = 0; round < 2; ++round) {
      const std::string suffix = "-" + std::to_string(round);
      if (haveRsync && round == 0) rsyncs[round] = Rsync(src, rs + suffix);
      rotations[round] = Rotate(src, dst + suffix, rotationCpus[round]);
      if (haveRsync && round == 1) rsyncs[round] = Rsync(src, rs + suffix);
    }
    const int better = rotations[1] < rotations[0] ? 1 : 0;
    row.empty = rotations[better];
    row.emptyCpu = rotationCpus[better];
    row.rsync = haveRsync ? std::min(rsyncs[0], rsyncs[1]) : -1;
    // A run with nothing to copy lasts a fraction of a second at 10,000, where one timing in a
    // few swings by half: the best of five, onto each full destination in turn.
    for (int i = 0; i < 5; ++i) {
      double cpu = 0;
      const double wall = Rotate(src, dst + (i % 2 ? "-1" : "-0"), cpu);
      if (i == 0 || wall < row.full) {
        row.full = wall;
        row.fullCpu = cpu;
      }
    }
    for (const char* suffix : {"-0", "-1"}) {
      // The chain and its manifest.
      if (static_cast<int>(std::distance(fs::directory_iterator(dst + suffix), fs::directory_iterator())) !=
          n + 2)
        std::fprintf(stderr, "the destination does not hold the chain of %d\n", n);
    }
    rows.push_back(row);
    std::printf(
        "%6d incrementals: onto empty %.2f s (%.2f, %.2f), onto full %.3f s (best of five), "
        "rsync -a --fsync %.2f s (%.2f, %.2f)\n",
        n, row.empty, rotations[0], rotations[1], row.full, row.rsync, rsyncs[0], rsyncs[1]);
    std::fflush(stdout);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("ratio t(%d)/t(%d): onto empty %.1f, onto full %.1f (goal <= 11)", rows[1].n, rows[0].n,
              rows[1].empty / rows[0].empty, rows[1].full / rows[0].full);
  // The same runs' processor time: the program's own growth, without the disk's waits.
  std::printf("; processor time %.1f and %.1f", rows[1].emptyCpu / rows[0].emptyCpu,
              rows[1].fullCpu / rows[0].fullCpu);
  // The file system's own growth in a folder ten times as full, as the other tool meets it.
  if (rows[0].rsync > 0 && rows[1].rsync > 0)
    std::printf("; rsync's own %.1f", rows[1].rsync / rows[0].rsync);
  std::printf("\n");
  if (rows[1].rsync > 0)
    std::printf("copy of %d against rsync: %.2f (goal <= 1.5)\n", rows[1].n, rows[1].empty / rows[1].rsync);
  std::printf("peak memory %.1f MB (goal < 64)\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  // Nothing is removed before the end: where the file system has no journal (this VM's), a new
  // file's inode is searched for past every inode freed in the last half minute, so the larger
  // chain would pay for the smaller one's removal.
  std::error_code ec;
  if (own) {
    fs::remove_all(base, ec);
    return 0;
  }
  for (const TRow& row : rows)
    for (const char* d : {"/src", "/dst", "/rsync"})
      for (const char* suffix : {"", "-0", "-1"})
        fs::remove_all(base + d + std::to_string(row.n) + suffix, ec);
  if (!hadEnv) fs::remove_all(base + "/env", ec);
  return 0;
}
