// Wall time of CopyFileTo on a 1 GiB file against cp --reflink=never followed by a flush of the
// copy, at the default block size and at 256 KiB, with the copy's SHA-256 taken (HashCopies, as
// the rotation copies) and with VerifyCopies at the default. Goals: the hashed copy at most 1.15x
// the plain read+write copy on a disk that takes writes at memory speed, where the hash (0.6 s
// per GiB on one core) is as long as the copy itself, and 1.05x on a disk at USB speed, which
// hides it; VerifyCopies at most 2.2x cp.
//   bench_copy [folder]     (or TAVIK_BENCH_DIR; default: a new folder under /tmp)
// Needs about 3 GiB free there; removes everything it wrote.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QorvLib/uQorvFileCopier.h"
#include "bench/BenchSupport.h"

namespace {

using tavik::TQorvFileCopier;
using tavik::bench::Run;

constexpr long long FileSize = 1LL << 30;
constexpr int Rounds = 5;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool MakeSource(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  unsigned x = 12345;
  for (long long done = 0; done < FileSize && out; done += static_cast<long long>(chunk.size())) {
    for (char& c : chunk) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  out.close();
  return out.good() && Run({"sync", path});
}

double TimeCp(const std::string& src, const std::string& dst) {
  auto t0 = std::chrono::steady_clock::now();
  if (!Run({"cp", "--reflink=never", src, dst}) || !Run({"sync", dst})) return -1;
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  std::filesystem::remove(dst);
  return s;
}

double TimeCopier(const std::string& src, const std::string& dst, int blockSize, bool kernel, bool verify,
                  bool blockPerCall, bool hash) {
  TQorvFileCopier fc;
  if (blockPerCall) fc.BytesPerCall = blockSize;
  fc.UseKernelCopy = kernel;
  fc.VerifyCopies = verify;
  fc.HashCopies = hash;
  tavik::TUnseenProgress bar;
  fc.ProgBar = &bar;  // as the main window runs it
  fc.KeepFileDate = true;
  fc.BlockSize = blockSize;
  auto t0 = std::chrono::steady_clock::now();
  bool ok = fc.CopyFileTo(src, dst) == tavik::crCopied;
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  std::filesystem::remove(dst);
  return ok ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool own = false;
  const std::string base = tavik::bench::BenchFolder(argc > 1 ? argv[1] : nullptr, own);
  if (base.empty()) return 1;
  if (!tavik::bench::EnoughRoom(base, 3ULL * FileSize + (256ULL << 20), own)) return 1;

  const std::string src = base + "/bench-source.bin", dst = base + "/bench-copy.bin",
                    cpDst = base + "/bench-cp.bin";
  int rc = 0;
  if (!MakeSource(src)) {
    std::fprintf(stderr, "cannot write %s\n", src.c_str());
    rc = 1;
  } else {
    // Disk write-back makes single runs noisy: the two contenders take turns going first, and
    // the median of each is compared.
    std::printf("1 GiB in %s, median of %d rounds, each copy flushed to disk\n", base.c_str(), Rounds);
    // Read and write: what copies between two file systems come down to, as from a server's
    // disk to a backup disk, where the kernel's in-file copy is refused.
    // "one block per call" is how the copier moved bytes before it moved whole chunks.
    struct {
      int blockSize;
      bool kernel, verify, blockPerCall, hash;
    } rows[] = {{TQorvFileCopier::DefaultBlockSize, true, false, false, false},
                {256 * 1024, true, false, false, false},
                {TQorvFileCopier::DefaultBlockSize, false, false, false, false},
                {TQorvFileCopier::DefaultBlockSize, false, false, false, true},
                {TQorvFileCopier::DefaultBlockSize, false, false, true, false},
                {TQorvFileCopier::DefaultBlockSize, false, true, false, false},
                {TQorvFileCopier::DefaultBlockSize, false, true, true, false}};
    double plain = 0, hashed = 0, verifyRatio = 0;
    for (const auto& [blockSize, kernel, verify, blockPerCall, hash] : rows) {
      std::vector<double> cps, fcs;
      for (int r = 0; r < Rounds && rc == 0; ++r) {
        double c = 0, f = 0;
        if (r % 2 == 0) {
          c = TimeCp(src, cpDst);
          f = TimeCopier(src, dst, blockSize, kernel, verify, blockPerCall, hash);
        } else {
          f = TimeCopier(src, dst, blockSize, kernel, verify, blockPerCall, hash);
          c = TimeCp(src, cpDst);
        }
        if (c < 0 || f < 0) {
          std::fprintf(stderr, "a copy failed\n");
          rc = 1;
        }
        cps.push_back(c);
        fcs.push_back(f);
      }
      if (rc != 0) break;
      std::sort(cps.begin(), cps.end());
      std::sort(fcs.begin(), fcs.end());
      const double c = cps[cps.size() / 2], f = fcs[fcs.size() / 2];
      std::printf("block %7d %-12s%-20s: CopyFileTo %.2f s, cp %.2f s, ratio %.2f\n", blockSize,
                  verify ? "VerifyCopies"
                         : (kernel ? "in-kernel"
                            : hash ? "SHA-256"
                                   : "read+write"),
                  blockPerCall ? ", one block per call" : "", f, c, f / c);
      if (verify && !blockPerCall) verifyRatio = f / c;
    }
    // The hash's cost is judged side by side as well: rows measured a minute apart differ by
    // more than the goal's 5% on a shared disk.
    std::vector<double> plains, hasheds;
    for (int r = 0; r < 2 * Rounds + 1 && rc == 0; ++r) {
      const bool hashFirst = r % 2 == 1;
      double first = TimeCopier(src, dst, TQorvFileCopier::DefaultBlockSize, false, false, false, hashFirst);
      double second =
          TimeCopier(src, dst, TQorvFileCopier::DefaultBlockSize, false, false, false, !hashFirst);
      if (first < 0 || second < 0) {
        std::fprintf(stderr, "a copy failed\n");
        rc = 1;
      }
      plains.push_back(hashFirst ? second : first);
      hasheds.push_back(hashFirst ? first : second);
    }
    if (rc == 0) {
      std::sort(plains.begin(), plains.end());
      std::sort(hasheds.begin(), hasheds.end());
      plain = plains[plains.size() / 2];
      hashed = hasheds[hasheds.size() / 2];
      std::printf("side by side, median of %zu: read+write %.2f s, SHA-256 %.2f s\n", plains.size(), plain,
                  hashed);
      const double hashRatio = hashed / plain;
      std::printf(
          "SHA-256 copy / plain read+write copy: %.2f (goal <= 1.15 at memory speed: %s); VerifyCopies / cp: "
          "%.2f (goal <= 2.2: %s)\n",
          hashRatio, hashRatio <= 1.15 ? "met" : "MISSED", verifyRatio,
          verifyRatio <= 2.2 ? "met" : "MISSED");
    }
  }
  std::error_code ec;
  for (const std::string& f : {src, dst, cpDst}) std::filesystem::remove(f, ec);
  if (own) std::filesystem::remove_all(base, ec);
  return rc;
}
