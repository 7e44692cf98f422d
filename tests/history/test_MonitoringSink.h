#pragma once
// A check service stand-in for the ping tests (plain HTTP on loopback), and the metrics file as
// the Prometheus client reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ServerOs.h"
#include "tests/support/SmtpServers.h"

namespace tavik::test {

// An HTTP server on loopback that records each request and answers with status, or, silent,
// never answers at all, or answers a header without end: one line that never ends, or lines that
// never stop, sent until the client goes (at most EndlessBytes, for at most EndlessSeconds).
class THttpSink {
 public:
  struct TRequest {
    std::string method, path, body;
  };
  enum class THeader { Whole, EndlessLine, EndlessLines };
  static constexpr size_t EndlessBytes = 16u << 20;
  static constexpr int EndlessSeconds = 30;

  explicit THttpSink(int status = 200, bool silent = false, THeader header = THeader::Whole)
      : status_(status), silent_(silent), header_(header) {
    listener_ = os::ListenLoopback(port_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~THttpSink() {
    stop_ = true;
    thread_.join();
    os::CloseSock(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ping/abc"; }
  std::vector<TRequest> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  bool Wait(os::TSock s) {
    while (!stop_)
      if (os::WaitReadable(s, 50)) return true;
    return false;
  }
  void Serve() {
    while (!stop_) {
      const os::TSock c = os::AcceptWithin(listener_, 50);
      if (c == os::kNoSock) continue;
      std::string data;
      char buf[4096];
      size_t headerEnd = std::string::npos;
      size_t want = 0;
      while (Wait(c)) {
        const long n = os::Receive(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
          const size_t cl = data.find("Content-Length: ");
          want = cl < headerEnd ? std::stoul(data.substr(cl + 16)) : 0;
        }
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + want) break;
      }
      if (headerEnd != std::string::npos) {
        const size_t sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(
            {data.substr(0, sp1), data.substr(sp1 + 1, sp2 - sp1 - 1), data.substr(headerEnd + 4)});
      }
      if (silent_) {
        while (Wait(c)) {
          if (os::Receive(c, buf, sizeof buf) <= 0) break;
        }
      } else if (header_ != THeader::Whole) {
        SendEndlessHeader(c);
      } else {
        os::SendAll(c, "HTTP/1.1 " + std::to_string(status_) +
                           " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
      }
      os::CloseSock(c);
    }
  }
  // A client that gave up closes its end: each send fails at once from then on.
  void SendEndlessHeader(os::TSock c) {
    os::SendAll(c, "HTTP/1.1 " + std::to_string(status_) + " X\r\n");
    const std::string chunk = header_ == THeader::EndlessLine ? "X-Endless: " + std::string(16384, 'a')
                                                              : "X-Filler: " + std::string(200, 'a') + "\r\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(EndlessSeconds);
    for (size_t sent = 0; !stop_ && sent < EndlessBytes && std::chrono::steady_clock::now() < end;
         sent += chunk.size())
      os::SendAll(c, chunk);
  }
  os::TSock listener_ = os::kNoSock;
  int port_ = 0;
  int status_;
  bool silent_;
  THeader header_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<TRequest> requests_;
  std::thread thread_;
};

// Every sample as "name{label=value}" -> value, read by the Prometheus client's own parser.
inline std::map<std::string, double> ParseWithPrometheus(const std::string& file) {
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as p\n"
      "for f in p(open(sys.argv[1]).read()):\n"
      "  assert f.type == \"gauge\" and f.documentation, f.name\n"
      "  for s in f.samples:\n"
      "    l = \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items()))\n"
      "    print(s.name + \"{\" + l + \"}\\t\" + repr(s.value))\n";
  std::string output;
  EXPECT_EQ(os::RunTool({TestPython, "-c", script, os::HostPath(file)}, &output), 0) << output;
  std::map<std::string, double> r;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string l = output.substr(at, end - at);
    at = end + 1;
    const size_t tab = l.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "parser: " << l;
      continue;
    }
    r[l.substr(0, tab)] = std::stod(l.substr(tab + 1));
  }
  return r;
}

}  // namespace tavik::test
