#include "platform/uPeerCertificate.h"

#include "platform/uClock.h"
#include "platform/uErrors.h"
#include "platform/uOs.h"
#include "platform/win/uSchannel.h"
#include "platform/win/uWin.h"

namespace tavik {

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw ESocketError(what);
}

class TSocket {
 public:
  TSocket() { os::SocketsStart(); }
  ~TSocket() {
    if (fd >= 0) os::CloseSocket(fd);
    os::SocketsStop();
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int fd = -1;
};

void ConnectTo(TSocket& sock, const std::string& host, int port, int timeoutMs) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::vector<os::TSockAddr> peers;
  std::string why;
  if (os::Resolve(name, port, peers, why) != 0) Fail("Cannot find host " + host + ": " + why);
  int lastError = 0;
  for (const os::TSockAddr& peer : peers) {
    sock.fd = os::OpenStreamSocket(peer.family);
    if (sock.fd < 0) continue;
    lastError = os::ConnectWithin(sock.fd, peer, timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0, timeoutMs);
    if (lastError == 0) return;
    os::CloseSocket(sock.fd);
    sock.fd = -1;
  }
  Fail("Cannot connect to " + host + " on port " + std::to_string(port) + ": " +
       SysErrorMessage(lastError ? lastError : os::ClosedCode()));
}

// One whole SMTP reply (its last line is "ddd " or "ddd"), within timeoutMs as a whole; its code.
std::string ReadReply(int fd, int timeoutMs) {
  const int64_t deadline = timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0;
  std::string text;
  while (text.size() < 64 * 1024) {
    int err = 0;
    int left = 0;
    if (deadline > 0) {
      left = static_cast<int>(deadline - MonotonicMs());
      if (left <= 0) Fail("The server did not answer in time before STARTTLS");
    }
    if (os::WaitReadable(fd, left, err) <= 0) Fail("The server did not answer in time before STARTTLS");
    char c = 0;
    if (os::ReceiveSome(fd, &c, 1, err) <= 0) Fail("The server ended the conversation before STARTTLS");
    text += c;
    if (c != '\n') continue;
    const size_t start = text.rfind('\n', text.size() - 2);
    const std::string line = text.substr(start == std::string::npos ? 0 : start + 1);
    if (line.size() >= 4 && line[3] != '-') return line.substr(0, 3);
  }
  Fail("The server's reply is too long");
}

void Say(int fd, const std::string& line) {
  int err = 0;
  if (os::SendSome(fd, line.data(), line.size(), err) != static_cast<long>(line.size()))
    Fail("Cannot write to the server: " + SysErrorMessage(err));
}

// The name as one line in the order the certificate holds it, "CN = mail.example.com, O = ...".
std::string SubjectLine(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  const CERT_NAME_BLOB& blob = cert->pCertInfo->Subject;
  CERT_NAME_INFO* info = nullptr;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, blob.pbData, blob.cbData, CRYPT_DECODE_ALLOC_FLAG,
                           nullptr, &info, &size))
    return {};
  static const std::pair<const char*, const char*> kShort[] = {{"2.5.4.3", "CN"},
                                                               {"2.5.4.6", "C"},
                                                               {"2.5.4.7", "L"},
                                                               {"2.5.4.8", "ST"},
                                                               {"2.5.4.10", "O"},
                                                               {"2.5.4.11", "OU"},
                                                               {"2.5.4.5", "serialNumber"},
                                                               {"1.2.840.113549.1.9.1", "emailAddress"},
                                                               {"0.9.2342.19200300.100.1.25", "DC"}};
  std::string line;
  for (DWORD i = 0; i < info->cRDN; ++i) {
    for (DWORD j = 0; j < info->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = info->rgRDN[i].rgRDNAttr[j];
      std::string key = attr.pszObjId;
      for (const auto& [oid, name] : kShort)
        if (key == oid) key = name;
      const DWORD n =
          CertRDNValueToStrW(attr.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attr.Value), nullptr, 0);
      std::wstring value(n, L'\0');
      CertRDNValueToStrW(attr.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attr.Value), value.data(), n);
      if (!value.empty() && value.back() == L'\0') value.pop_back();
      if (!line.empty()) line += ", ";
      line += key + " = " + win::Narrow(value);
    }
  }
  LocalFree(info);
  return line;
}

}  // namespace

TPeerCertificate FetchPeerCertificate(const std::string& host, int port, bool startTls, int timeoutMs) {
  TSocket sock;
  ConnectTo(sock, host, port, timeoutMs);
  if (startTls) {
    if (ReadReply(sock.fd, timeoutMs) != "220") Fail("The server did not greet with 220");
    Say(sock.fd, "EHLO localhost\r\n");
    if (ReadReply(sock.fd, timeoutMs) != "250") Fail("The server refused EHLO");
    Say(sock.fd, "STARTTLS\r\n");
    if (ReadReply(sock.fd, timeoutMs) != "220") Fail("The server refused STARTTLS");
  }
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  schannel::TChannel channel(sock.fd);
  channel.Handshake(name, timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0);
  PCCERT_CONTEXT cert = channel.PeerCertificate();
  if (!cert) Fail("The server showed no certificate");
  TPeerCertificate result;
  result.fingerprint = schannel::Fingerprint(cert);
  result.subject = SubjectLine(cert);
  CertFreeCertificateContext(cert);
  return result;
}

}  // namespace tavik
