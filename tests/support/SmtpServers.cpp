/*
 * Test mail servers and mail tools: a scripted in-process SMTP server, Python-script servers
 * started as host child processes, throwaway certificates made with openssl, and helpers that
 * parse or score a message with host tools. TScriptedSmtpServer accepts on a loopback socket in
 * its own thread, answers each received command or data block with the next scripted reply, and
 * records both under lock_ for the test thread to read. Script servers start through
 * StartListeningScript, which waits for the script's PORT line; TAioSmtpServer later reads the
 * mails its sink wrote as .eml and .env file pairs.
 */
#include "tests/support/SmtpServers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/uClock.h"
#include "platform/uSystem.h"
#include "tests/support/ServerOs.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {

namespace {

// Poll slice for accept and read waits; it bounds how long the serving thread takes to notice
// stop_.
constexpr int kPollMs = 50;

// The text is upper-cased before comparing, so prefix must be given in upper case; "data" and
// "Data" both match "DATA".
bool StartsWithCaseBlind(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// getline drops each '\n' but keeps any '\r', and a last line without a newline is still returned;
// empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns bare names sorted, so mails come back in name order; a folder that cannot be listed ends
// the loop with what was found. The > test skips a name that is the suffix alone.
std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(std::filesystem::path(folder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string SupportScript(const std::string& name) {
  return std::string(TAVIK_SOURCE_DIR) + "/tests/support/" + name;
}

// ---- TSmtpReply

TSmtpReply TSmtpReply::Raw(const std::string& bytes) {
  // One piece, sent exactly as given with no line ending added.
  return Pieces({bytes});
}

// Each line gets CRLF. With lineByLine every line is its own piece, so {"250-a","250 b"} is sent
// as "250-a\r\n", then after the gap "250 b\r\n"; otherwise both go in one send.
TSmtpReply TSmtpReply::Lines(const std::vector<std::string>& lines, bool lineByLine) {
  TSmtpReply r;
  std::string whole;
  for (const std::string& line : lines) {
    if (lineByLine)
      r.pieces.push_back(line + "\r\n");
    else
      whole += line + "\r\n";
  }
  if (!lineByLine) r.pieces.push_back(whole);
  return r;
}

TSmtpReply TSmtpReply::Pieces(const std::vector<std::string>& pieces) {
  TSmtpReply r;
  r.pieces = pieces;
  return r;
}

// A silent reply uses up its script step but sends nothing, and Serve answers nothing after it.
TSmtpReply TSmtpReply::Silence() {
  TSmtpReply r;
  r.silent = true;
  return r;
}

// Returns *this so it chains onto Raw, Lines or Pieces; Answer then tells Serve to end the
// connection.
TSmtpReply& TSmtpReply::ThenClose() {
  closeAfter = true;
  return *this;
}

std::string TSmtpReply::Text() const {
  std::string text;
  for (const std::string& p : pieces) text += p;
  return text;
}

// ---- TScriptedSmtpServer

TScriptedSmtpServer::TScriptedSmtpServer(std::vector<TSmtpReply> script, int pieceGapMs)
    : script_(std::move(script)), gapMs_(pieceGapMs) {}

TScriptedSmtpServer::~TScriptedSmtpServer() {
  Stop();
}

// ListenLoopback picks the port and writes port_ before the thread starts, so the port is known
// once Start returns.
void TScriptedSmtpServer::Start() {
  listenFd_ = os::ListenLoopback(port_, 4);
  thread_ = std::thread([this] { Run(); });
}

// The join comes before the listener is closed, so the thread is no longer accepting on it; each
// wait in Run and Serve lasts at most kPollMs before stop_ is checked again.
void TScriptedSmtpServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  os::CloseSock(listenFd_);
  listenFd_ = os::kNoSock;
}

// Returns a copy under lock_ because the serving thread appends concurrently.
std::vector<std::string> TScriptedSmtpServer::Commands() const {
  std::lock_guard g(lock_);
  return commands_;
}

std::vector<std::string> TScriptedSmtpServer::DataBlocks() const {
  std::lock_guard g(lock_);
  return data_;
}

// Connections are served one at a time on this thread; next_ carries over between them, so a
// second connection continues with the next unused reply.
void TScriptedSmtpServer::Run() {
  while (!stop_) {
    const os::TSock fd = os::AcceptWithin(listenFd_, kPollMs);
    if (fd == os::kNoSock) continue;
    ++connections_;
    Serve(fd);
    os::CloseSock(fd);
  }
}

// Takes the next reply under lock_ but sends outside it. Returns false when the script is used up
// or the reply asks to close, which ends the connection.
bool TScriptedSmtpServer::Answer(os::TSock fd) {
  TSmtpReply reply;
  {
    std::lock_guard g(lock_);
    if (next_ >= script_.size()) return false;
    reply = script_[next_++];
  }
  if (reply.silent) return true;
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs_));
    os::SendAll(fd, reply.pieces[i]);
  }
  return !reply.closeAfter;
}

// The accepted connection has Nagle off: every piece leaves on its own, so the client really
// meets a split reply.
void TScriptedSmtpServer::Serve(os::TSock fd) {
  // True when the reply just used was Silence; from then on commands are still recorded but none
  // is answered.
  auto silentNow = [this] {
    std::lock_guard g(lock_);
    return next_ > 0 && next_ <= script_.size() && script_[next_ - 1].silent;
  };
  // The first script entry is the greeting, sent before anything is read.
  if (!Answer(fd)) return;
  bool silent = silentNow();
  bool inData = false;
  std::string buffer;
  char chunk[4096];
  while (!stop_) {
    if (!os::WaitReadable(fd, kPollMs)) continue;
    const long n = os::Receive(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    // Handles every complete command or block already buffered before reading again, since one
    // read may carry several pipelined lines.
    for (;;) {
      bool ask = false;
      if (inData) {
        // The block ends at a line holding a lone dot.
        size_t end = std::string::npos, skip = 0;
        // For "a\r\n.\r\nQUIT\r\n", at is 1, end 3 and skip 3: the block "a\r\n" keeps the CRLF
        // before the dot, and "QUIT\r\n" stays buffered.
        if (buffer.compare(0, 3, ".\r\n") == 0) {
          end = 0;
          skip = 3;
        } else if (size_t at = buffer.find("\r\n.\r\n"); at != std::string::npos) {
          end = at + 2;
          skip = 3;
        }
        // An unfinished block waits for more bytes.
        if (end == std::string::npos) break;
        {
          std::lock_guard g(lock_);
          data_.push_back(buffer.substr(0, end));
        }
        buffer.erase(0, end + skip);
        inData = false;
        ask = true;
      } else {
        const size_t nl = buffer.find('\n');
        if (nl == std::string::npos) break;
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
          std::lock_guard g(lock_);
          commands_.push_back(line);
        }
        ask = true;
        // Data mode starts only when the reply about to answer DATA begins with 354, so after a
        // scripted refusal the client's next lines are read as commands.
        if (!silent && StartsWithCaseBlind(line, "DATA")) {
          std::lock_guard g(lock_);
          inData = next_ < script_.size() && script_[next_].Text().rfind("354", 0) == 0;
        }
      }
      if (ask && !silent) {
        if (!Answer(fd)) return;
        silent = silentNow();
      }
    }
  }
}

// ---- Servers run as scripts

std::unique_ptr<os::TChild> StartListeningScript(const std::vector<std::string>& args, int& port) {
  auto child = std::make_unique<os::TChild>(args);
  // The script names its port once it is listening.
  std::string said;
  // Waits up to 20 s for the script's first full line, e.g. "PORT 40123\n" gives 40123. Anything
  // else, or no line in time, stops the child and throws with what it wrote.
  const int64_t deadline = MonotonicMs() + 20000;
  while ((said = child->Output()).find('\n') == std::string::npos && MonotonicMs() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  port = said.rfind("PORT ", 0) == 0 ? std::atoi(said.c_str() + 5) : 0;
  if (port <= 0) {
    child->Stop();
    throw std::runtime_error(args[1] + " did not start: " + child->Output());
  }
  return child;
}

// ---- TTricklingSmtpServer

TTricklingSmtpServer::TTricklingSmtpServer(TTrickle what, TTls tls, const std::string& cert,
                                           const std::string& key) {
  std::vector<std::string> args = {TestPython, SupportScript("trickle_smtp.py"), "--trickle",
                                   what == TTrickle::Handshake ? "handshake"
                                   : what == TTrickle::Reply   ? "reply"
                                                               : "data"};
  if (tls != TTls::None)
    args.insert(args.end(), {"--tls", tls == TTls::Implicit ? "implicit" : "starttls", "--cert",
                             os::HostPath(cert), "--key", os::HostPath(key)});
  child_ = StartListeningScript(args, port_);
}

TTricklingSmtpServer::~TTricklingSmtpServer() = default;

// ---- TAioSmtpServer

TAioSmtpServer::TAioSmtpServer(std::optional<TAccount> account, std::optional<TTls> tls, std::string host)
    : account_(std::move(account)), tls_(std::move(tls)), host_(std::move(host)) {}

TAioSmtpServer::~TAioSmtpServer() {
  Stop();
}

void TAioSmtpServer::Start() {
  // A fresh folder per Start; Stop only ends the child, so Messages can still read this folder
  // after Stop.
  dir_ = std::make_unique<TTempDir>();
  std::vector<std::string> args = {TestPython, SupportScript("smtp_sink.py"), "--folder",
                                   os::HostPath(dir_->Path())};
  if (account_) args.insert(args.end(), {"--user", account_->user, "--password", account_->password});
  if (tls_)
    args.insert(args.end(), {"--tls", tls_->mode == TTls::Implicit ? "implicit" : "starttls", "--cert",
                             os::HostPath(tls_->cert), "--key", os::HostPath(tls_->key)});
  args.insert(args.end(), {"--host", host_});
  child_ = StartListeningScript(args, port_);
}

void TAioSmtpServer::Stop() {
  child_.reset();
}

std::vector<TReceivedMail> TAioSmtpServer::Messages() const {
  std::vector<TReceivedMail> mails;
  if (!dir_) return mails;
  for (const std::string& name : FilesEndingWith(dir_->Path(), ".eml")) {
    // Dropping ".eml" gives the base shared with the .env partner, whose first line is the
    // envelope sender and the rest the recipients; an empty .env leaves both unset.
    const std::string base = *dir_ / name.substr(0, name.size() - 4);
    TReceivedMail mail;
    std::vector<std::string> env = SplitLines(ReadFile(base + ".env"));
    if (!env.empty()) {
      mail.mailFrom = env.front();
      mail.rcptTos.assign(env.begin() + 1, env.end());
    }
    mail.raw = ReadFile(base + ".eml");
    mails.push_back(std::move(mail));
  }
  return mails;
}

// ---- TTestCerts

namespace {
// An argument of the host's openssl tool: a word, or a file of the test's as the host names it.
struct TArg {
  // Implicit conversions let one brace list mix literals and file(...) results.
  TArg(const char* word) : text(word) {}             // NOLINT: lines of arguments read as the tool's
  TArg(std::string word) : text(std::move(word)) {}  // NOLINT
  std::string text;
};

// A non-zero exit throws with the whole command line and the tool's output, so a failed step
// aborts construction.
std::string Openssl(const std::vector<TArg>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  for (const TArg& a : args) argv.push_back(a.text);
  std::string output;
  if (os::RunTool(argv, &output) != 0) {
    std::string line;
    for (const std::string& a : argv) line += " " + a;
    throw std::runtime_error("failed:" + line + ": " + output);
  }
  return output;
}

std::vector<TArg> Joined(std::vector<TArg> a, const std::vector<TArg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

// Builds a CA, a localhost certificate and one for another name both signed by that CA, and a
// self-signed localhost certificate with its SHA-256 fingerprint. All are valid for two days.
TTestCerts::TTestCerts() : dir(std::make_unique<TTempDir>()) {
  const auto file = [&](const std::string& name) { return TArg(os::HostPath(*dir / name)); };
#ifdef _WIN32
  // Wine's chain engine finds about one ECDSA signature in a hundred invalid that is not (the
  // same certificates pass on Linux), which would fail a random test now and then; it checks RSA
  // signatures right.
  const std::vector<TArg> newKey = {"-newkey", "rsa:2048", "-nodes", "-days", "2"};
#else
  // -nodes leaves the keys unencrypted, so servers load them without a passphrase.
  const std::vector<TArg> newKey = {"-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes",  "-days", "2"};
#endif
  caPem = *dir / "ca.pem";
  Openssl(Joined({"req", "-x509"},
                 Joined(newKey, {"-keyout", file("ca.key"), "-out", file("ca.pem"), "-subj",
                                 "/CN=Tavik-Test-CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"})));
  // Stored paths are the test's own, while openssl is given host paths; the subject alternative
  // names reach the signing step through the .ext file.
  auto signedFor = [&](const std::string& name, const std::string& san, std::string& pem, std::string& key) {
    key = *dir / (name + ".key");
    pem = *dir / (name + ".pem");
    WriteFile(*dir / (name + ".ext"), "subjectAltName=" + san + "\n");
    Openssl(Joined({"req"}, Joined(newKey, {"-keyout", file(name + ".key"), "-out", file(name + ".csr"),
                                            "-subj", "/CN=" + name})));
    Openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
             "-CAcreateserial", "-out", file(name + ".pem"), "-days", "2", "-extfile", file(name + ".ext")});
  };
  signedFor("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", serverPem, serverKey);
  signedFor("mail.other.test", "DNS:mail.other.test", otherPem, otherKey);
  selfKey = *dir / "self.key";
  selfPem = *dir / "self.pem";
  Openssl(Joined({"req", "-x509"}, Joined(newKey, {"-keyout", file("self.key"), "-out", file("self.pem"),
                                                   "-subj", "/CN=localhost", "-addext",
                                                   "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"})));
  // openssl prints a label, '=', then the colon-separated hex; everything after the first '=' is
  // kept, with trailing whitespace trimmed.
  const std::string fp = Openssl({"x509", "-noout", "-fingerprint", "-sha256", "-in", file("self.pem")});
  const size_t eq = fp.find('=');
  if (eq == std::string::npos) throw std::runtime_error("no fingerprint: " + fp);
  selfFingerprint = fp.substr(eq + 1);
  while (!selfFingerprint.empty() && std::isspace(static_cast<unsigned char>(selfFingerprint.back())))
    selfFingerprint.pop_back();
}

TTestCerts::~TTestCerts() = default;

// ---- ParseMailWithPython

std::string TParsedMail::Header(const std::string& name) const {
  // Names compare ignoring case; the first match wins, and a missing header gives an empty string.
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return {};
}

TParsedMail ParseMailWithPython(const std::string& raw) {
  TTempDir dir;
  WriteFile(dir / "mail.eml", raw);
  std::string output;
  if (os::RunTool({TestPython, SupportScript("mail_parts.py"), os::HostPath(dir / "mail.eml"),
                   os::HostPath(dir.Path())},
                  &output) != 0)
    throw std::runtime_error("mail_parts.py failed: " + output);
  TParsedMail mail;
  for (const std::string& line : SplitLines(ReadFile(dir / "headers"))) {
    // Lines without ": " are skipped.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) mail.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  for (const std::string& line : SplitLines(ReadFile(dir / "parts"))) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    // Padding to four fields keeps the indexing below within bounds on short lines; field 0 names
    // the part-N.bin file.
    f.resize(4);
    mail.parts.push_back({f[1], f[2], f[3], ReadFile(dir / ("part-" + f[0] + ".bin"))});
  }
  mail.defectText = ReadFile(dir / "defects");
  mail.defects = static_cast<int>(SplitLines(mail.defectText).size());
  mail.ToNames = SplitLines(ReadFile(dir / "tonames"));
  return mail;
}

TSpamScore ScoreWithSpamAssassin(const std::string& raw) {
  TTempDir dir;
  WriteFile(dir / "mail.eml", raw);
  std::string scored;
  // The mail comes in on standard input through a redirect, with the path passed as $1 instead of
  // being spliced into the command text, and stderr is merged into the captured text.
  const int rc = os::RunTool(
      {"/bin/sh", "-c", "exec spamassassin -L -t < \"$1\" 2>&1", "sh", os::HostPath(dir / "mail.eml")},
      &scored);
  if (rc != 0) throw std::runtime_error("spamassassin -L -t failed (is it installed?): " + scored);
  std::smatch m;
  // The score comes from the X-Spam-Status line; the report is everything from "Content analysis
  // details:" onward, or the whole output when that heading is absent.
  static const std::regex status_re("X-Spam-Status: (Yes|No), score=(-?[0-9.]+)");
  if (!std::regex_search(scored, m, status_re))
    throw std::runtime_error("spamassassin gave no score: " + scored);
  TSpamScore r;
  r.score = std::stod(m[2].str());
  const size_t report = scored.find("Content analysis details:");
  r.report = report == std::string::npos ? scored : scored.substr(report);
  return r;
}

std::vector<std::string> PythonReads(const std::string& doc, const std::vector<std::string>& expressions,
                                     const std::string& folder) {
  const std::string file = folder + PathDelim + "status.json", script = folder + PathDelim + "read.py";
  WriteFile(file, doc);
  // Each expression is Python over the loaded JSON named d, printed as JSON, so output line i
  // answers expression i.
  std::string py = "import json, sys\nd = json.load(open(sys.argv[1]))\n";
  for (const std::string& e : expressions) py += "print(json.dumps(" + e + "))\n";
  WriteFile(script, py);
  std::string text;
  os::RunTool({TestPython, os::HostPath(script), os::HostPath(file)}, &text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tavik::test
