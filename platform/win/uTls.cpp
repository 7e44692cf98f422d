#include "platform/uTls.h"

#include <winsock2.h>
// After winsock2.h, which windows.h must not pull in before it.
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/uClock.h"
#include "platform/uErrors.h"
#include "platform/uSha256.h"
#include "platform/win/uSchannel.h"
#include "platform/win/uWin.h"

namespace tavik {

namespace {

SOCKET S(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Schannel's status in the system's words, with its number for a search.
std::string StatusText(SECURITY_STATUS status) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(status));
  const std::string words = SysErrorMessage(static_cast<int>(status));
  return words.rfind("Unknown error", 0) == 0 ? std::string("error ") + number : words + " (" + number + ")";
}

// ---- the CA file

constexpr DWORD kCaFileLimit = 1 << 20;

[[noreturn]] void CaFileFailure(const std::string& path, const std::string& reason) {
  throw ESocketError("TLS CA file " + path + " cannot be used: " + reason);
}

// Read here, bounded: a pipe or a device named by mistake must not hold a scheduled run, and a
// huge file must not be read whole.
std::string ReadCaFile(const std::string& path) {
  const HANDLE h =
      CreateFileW(win::FilePathW(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) CaFileFailure(path, SysErrorMessage(static_cast<int>(GetLastError())));
  struct TCloser {
    HANDLE h;
    ~TCloser() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    CaFileFailure(path, "not a regular file");
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kCaFileLimit) CaFileFailure(path, "larger than 1 MiB");
  std::string bytes(info.nFileSizeLow, '\0');
  OVERLAPPED at{};
  at.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD got = 0;
  const bool read = ReadFile(h, bytes.data(), info.nFileSizeLow, nullptr, &at) ||
                    GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_HANDLE_EOF;
  const bool done = read && GetOverlappedResult(h, &at, &got, TRUE);
  const DWORD err = GetLastError();
  CloseHandle(at.hEvent);
  if (!done && err != ERROR_HANDLE_EOF) CaFileFailure(path, SysErrorMessage(static_cast<int>(err)));
  bytes.resize(got);
  return bytes;
}

// Each "BEGIN CERTIFICATE" block of the text, decoded.
std::vector<std::string> PemCertificates(const std::string& text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> ders;
  for (size_t at = 0; (at = text.find(kBegin, at)) != std::string::npos;) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = text.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      der.resize(size);
      ders.push_back(std::move(der));
    }
  }
  return ders;
}

// The certificates of the CA file in a store of their own, read once per process and file.
HCERTSTORE CaFileStore(const std::string& caFile) {
  static std::mutex lock;
  static std::map<std::string, HCERTSTORE> stores;
  std::lock_guard g(lock);
  if (auto found = stores.find(caFile); found != stores.end()) return found->second;
  const std::vector<std::string> ders = PemCertificates(ReadCaFile(caFile));
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!store) CaFileFailure(caFile, SysErrorMessage(static_cast<int>(GetLastError())));
  int added = 0;
  for (const std::string& der : ders)
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  if (added == 0) {
    CertCloseStore(store, 0);
    CaFileFailure(caFile, "holds no PEM certificate");
  }
  // Kept for the process's life, as the system's own stores are.
  return stores.emplace(caFile, store).first->second;
}

bool InStore(HCERTSTORE store, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT found = nullptr;
  while ((found = CertEnumCertificatesInStore(store, found)) != nullptr) {
    if (found->cbCertEncoded == cert->cbCertEncoded &&
        std::memcmp(found->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
      CertFreeCertificateContext(found);
      return true;
    }
  }
  return false;
}

// ---- checking the certificate

// The SSL policy's flag to accept a root the store does not hold (the Internet headers' name for
// it is SECURITY_FLAG_IGNORE_UNKNOWN_CA); used only for a root from the CA file.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

// Why the chain is not trusted, in the words the Linux build uses for the same fault.
std::string ChainFault(PCCERT_CHAIN_CONTEXT chain) {
  const DWORD e = chain->TrustStatus.dwErrorStatus;
  const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
  if (e & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (e & CERT_TRUST_IS_NOT_TIME_VALID) {
    PCCERT_CONTEXT leaf = simple && simple->cElement ? simple->rgpElement[0]->pCertContext : nullptr;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (leaf && CompareFileTime(&now, &leaf->pCertInfo->NotBefore) < 0) return "certificate is not yet valid";
    return "certificate has expired";
  }
  if (e & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (e & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
  if (e & CERT_TRUST_IS_UNTRUSTED_ROOT)
    return simple && simple->cElement == 1 ? "self-signed certificate"
                                           : "self-signed certificate in certificate chain";
  if (e & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE))
    return "unsupported certificate purpose";
  if (e & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(e));
  return std::string("certificate chain error ") + code;
}

// Whether the certificate names the address among its alternative names' addresses, as the
// Linux build checks an address (the chain policy compares names only).
bool CertificateHasAddress(PCCERT_CONTEXT cert, const std::string& host) {
  unsigned char want[16];
  DWORD wantSize = 0;
  if (inet_pton(AF_INET, host.c_str(), want) == 1)
    wantSize = 4;
  else if (inet_pton(AF_INET6, host.c_str(), want) == 1)
    wantSize = 16;
  else
    return false;
  const CERT_INFO* info = cert->pCertInfo;
  for (const char* oid : {szOID_SUBJECT_ALT_NAME2, szOID_SUBJECT_ALT_NAME}) {
    const CERT_EXTENSION* ext = CertFindExtension(oid, info->cExtension, info->rgExtension);
    if (!ext) continue;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
      continue;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
      const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
      found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == wantSize &&
              std::memcmp(e.IPAddress.pbData, want, wantSize) == 0;
    }
    LocalFree(names);
    if (found) return true;
  }
  return false;
}

// Checks the server's certificate against the Windows store (and the CA file's certificates,
// trusted besides it) and against the name the user gave; throws ESocketError when it fails.
// No revocation lists or missing issuers are fetched: the handshake's time-out must hold, and
// the Linux build fetches none either.
void CheckCertificate(PCCERT_CONTEXT cert, const TTlsOptions& o) {
  HCERTSTORE extra = o.caFile.empty() ? nullptr : CaFileStore(o.caFile);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  // The server's own intermediates come with its certificate's store.
  HCERTSTORE additional = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (additional) {
    if (cert->hCertStore) CertAddStoreToCollection(additional, cert->hCertStore, 0, 0);
    if (extra) CertAddStoreToCollection(additional, extra, 0, 0);
  }
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, additional, &para,
                                             CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain);
  if (additional) CertCloseStore(additional, 0);
  if (!built || !chain)
    throw ESocketError("TLS certificate for " + o.host +
                       " not trusted: " + SysErrorMessage(static_cast<int>(GetLastError())));
  struct TChainFree {
    PCCERT_CHAIN_CONTEXT c;
    ~TChainFree() { CertFreeCertificateChain(c); }
  } chainFree{chain};

  // A chain whose root is one of the CA file's is trusted as if the store held that root.
  DWORD faults = chain->TrustStatus.dwErrorStatus;
  const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
  bool rootFromFile = false;
  if (extra && simple && simple->cElement > 0) {
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    rootFromFile = InStore(extra, root);
    if (rootFromFile) faults &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  }
  // Revocation is not asked for; a chain engine that says it could not tell is no fault.
  faults &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (faults != 0) {
    CERT_CHAIN_CONTEXT copy = *chain;
    copy.TrustStatus.dwErrorStatus = faults;
    throw ESocketError("TLS certificate for " + o.host + " not trusted: " + ChainFault(&copy));
  }

  // The name: the SSL policy compares it with the certificate's names; an address is compared
  // here with the certificate's addresses.
  const bool literal = IsAddressLiteral(o.host);
  if (literal && !CertificateHasAddress(cert, o.host))
    throw ESocketError("TLS certificate of the mail server is not for " + o.host);
  const std::wstring name = literal ? std::wstring() : win::Widen(o.host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = rootFromFile ? kIgnoreUnknownCa : 0;
  ssl.pwszServerName = literal ? nullptr : const_cast<wchar_t*>(name.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
    throw ESocketError("TLS certificate for " + o.host +
                       " not trusted: " + SysErrorMessage(static_cast<int>(GetLastError())));
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH))
    throw ESocketError("TLS certificate of the mail server is not for " + o.host);
  if (status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && rootFromFile) return;
  if (status.dwError != 0)
    throw ESocketError("TLS certificate for " + o.host +
                       " not trusted: " + StatusText(static_cast<SECURITY_STATUS>(status.dwError)));
}

}  // namespace

int PollUntil(int fd, short events, int64_t deadline) {
  const SOCKET s = S(fd);
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (events & POLLIN) FD_SET(s, &readable);
  if (events & POLLOUT) FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{};
  timeval* wait = nullptr;
  if (deadline > 0) {
    const int64_t left = std::max<int64_t>(deadline - MonotonicMs(), 0);
    tv.tv_sec = static_cast<long>(left / 1000);
    tv.tv_usec = static_cast<long>((left % 1000) * 1000);
    wait = &tv;
  }
  const int rc = select(0, &readable, &writable, &failed, wait);
  if (rc == SOCKET_ERROR) {
    errno = WSAGetLastError();
    return -1;
  }
  if (rc == 0) return 0;
  // A failed socket is readable for the call that will tell why.
  return (FD_ISSET(s, &readable) || FD_ISSET(s, &failed) ? POLLIN : 0) |
         (FD_ISSET(s, &writable) ? POLLOUT : 0);
}

std::string CaFileProblem(const std::string& caFile) {
  if (caFile.empty()) return {};
  try {
    CaFileStore(caFile);
  } catch (const ESocketError& e) {
    return e.what();
  }
  return {};
}

// ---- the session

namespace schannel {

TChannel::TChannel(int fd) : fd_(fd) {
  // Every wait is bounded here, not by the socket's per-call time-outs, which a peer sending a
  // byte now and then would renew for ever.
  u_long nonBlocking = 1;
  ioctlsocket(S(fd_), FIONBIO, &nonBlocking);
}

TChannel::~TChannel() {
  if (haveContext_) {
    // The closing alert, sent if the network takes it at once; the peer's is not waited for.
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&context_, &desc) == SEC_E_OK) {
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
      DWORD attrs = 0;
      const SECURITY_STATUS st =
          InitializeSecurityContextW(&credentials_, &context_, nullptr, RequestFlags(), 0, 0, nullptr, 0,
                                     nullptr, &outDesc, &attrs, nullptr);
      if ((st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED) && out.pvBuffer && out.cbBuffer)
        send(S(fd_), static_cast<const char*>(out.pvBuffer), static_cast<int>(out.cbBuffer), 0);
      if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
    }
    DeleteSecurityContext(&context_);
  }
  if (haveCredentials_) FreeCredentialsHandle(&credentials_);
}

unsigned long TChannel::RequestFlags() {
  return ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
}

// Waits for the socket until the deadline, looked at before the wait too: a peer that always has
// a byte ready must not stretch the whole beyond it. 1 to go on, 0 when the time is up, -1 with
// errno set.
int TChannel::Await(short events, int64_t deadline) const {
  if (deadline > 0 && MonotonicMs() >= deadline) return 0;
  const int ready = PollUntil(fd_, events, deadline);
  return ready > 0 ? 1 : ready;
}

int TChannel::SendAll(const char* data, size_t count, int64_t deadline, int stallMs) {
  size_t done = 0;
  while (done < count) {
    const size_t left = count - done;
    const int n = send(S(fd_), data + done, left > 0x40000000 ? 0x40000000 : static_cast<int>(left), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = WSAGetLastError();
    if (n == 0 || err != WSAEWOULDBLOCK) return err ? err : WSAECONNRESET;
    // While writing data each wait for room is a fresh one: what counts is that the network
    // takes something.
    const int64_t until = stallMs > 0 ? MonotonicMs() + stallMs : deadline;
    const int ready = Await(POLLOUT, until);
    if (ready == 0) return WSAETIMEDOUT;
    if (ready < 0) return errno;
  }
  return 0;
}

int TChannel::ReceiveMore(int64_t deadline) {
  for (;;) {
    char buf[16384];
    const int n = recv(S(fd_), buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return 1;
    }
    if (n == 0) return 0;
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      errno = err;
      return -1;
    }
    const int ready = Await(POLLIN, deadline);
    if (ready == 0) {
      errno = WSAETIMEDOUT;
      return -1;
    }
    if (ready < 0) return -1;
  }
}

void TChannel::Handshake(const std::string& host, int64_t deadline) {
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  // TLS 1.2 at least, as on Linux.
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // The certificate is checked here, after the handshake, as the settings say; no certificate of
  // this machine's is ever offered to the server.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  SECURITY_STATUS st =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                &cred, nullptr, nullptr, &credentials_, nullptr);
  if (st != SEC_E_OK) throw ESocketError("TLS cannot start: " + StatusText(st));
  haveCredentials_ = true;
  // An address has no name to send; the certificate is still checked against it.
  std::wstring target = IsAddressLiteral(host) ? std::wstring() : win::Widen(host);
  wchar_t* targetName = target.empty() ? nullptr : target.data();

  bool first = true;
  bool needInput = false;
  for (;;) {
    if (needInput) {
      const int got = ReceiveMore(deadline);
      if (got == 0)
        throw ESocketError("TLS handshake with " + host + " failed: the server closed the connection");
      if (got < 0)
        throw ESocketError(
            "TLS handshake with " + host + " failed: " +
            (errno == WSAETIMEDOUT ? std::string("no answer in time") : SysErrorMessage(errno)));
    }
    SecBuffer inBufs[2] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    DWORD attrs = 0;
    st = InitializeSecurityContextW(&credentials_, first ? nullptr : &context_, targetName, RequestFlags(), 0,
                                    0, first ? nullptr : &inDesc, 0, first ? &context_ : nullptr, &outDesc,
                                    &attrs, nullptr);
    if (first && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
    first = false;
    struct TOutFree {
      SecBuffer& b;
      ~TOutFree() {
        if (b.pvBuffer) FreeContextBuffer(b.pvBuffer);
      }
    } outFree{out};
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      needInput = true;
      continue;
    }
    // What Schannel has to say goes out, an alert about a failure too.
    if (out.pvBuffer && out.cbBuffer) {
      const int err = SendAll(static_cast<const char*>(out.pvBuffer), out.cbBuffer, deadline, 0);
      if (err != 0 && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED))
        throw ESocketError("TLS handshake with " + host + " failed: " +
                           (err == WSAETIMEDOUT ? std::string("no answer in time") : SysErrorMessage(err)));
    }
    if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0)
      in_.erase(0, in_.size() - inBufs[1].cbBuffer);
    else if (st != SEC_E_INCOMPLETE_MESSAGE)
      in_.clear();
    if (st == SEC_E_OK) break;
    if (st == SEC_I_CONTINUE_NEEDED) {
      needInput = in_.empty();
      continue;
    }
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asks for a certificate of this machine's: it gets none, and decides.
      needInput = false;
      continue;
    }
    throw ESocketError("TLS handshake with " + host + " failed: " + StatusText(st));
  }
  st = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (st != SEC_E_OK) throw ESocketError("TLS handshake with " + host + " failed: " + StatusText(st));
}

PCCERT_CONTEXT TChannel::PeerCertificate() {
  PCCERT_CONTEXT cert = nullptr;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK) return nullptr;
  return cert;
}

long TChannel::Write(const char* data, size_t count, int stallMs) {
  const size_t chunk = std::min<size_t>(count, sizes_.cbMaximumMessage);
  std::string record(sizes_.cbHeader + chunk + sizes_.cbTrailer, '\0');
  std::memcpy(record.data() + sizes_.cbHeader, data, chunk);
  SecBuffer bufs[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                       {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                       {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
                       {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  const SECURITY_STATUS st = EncryptMessage(&context_, 0, &desc, 0);
  if (st != SEC_E_OK) {
    errno = WSAECONNABORTED;
    return -1;
  }
  // A record goes out whole or the connection is lost: half of one cannot be taken back.
  const size_t length = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
  const int err = SendAll(record.data(), length, 0, stallMs);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return static_cast<long>(chunk);
}

long TChannel::Read(char* buffer, size_t count, int64_t deadline) {
  for (;;) {
    if (!plain_.empty()) {
      const size_t n = std::min(count, plain_.size());
      std::memcpy(buffer, plain_.data(), n);
      plain_.erase(0, n);
      return static_cast<long>(n);
    }
    if (closed_) return 0;
    if (!in_.empty()) {
      SecBuffer bufs[4] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      const SECURITY_STATUS st = DecryptMessage(&context_, &desc, 0, nullptr);
      if (st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED || st == SEC_I_RENEGOTIATE) {
        std::string extra;
        for (const SecBuffer& b : bufs) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer)
            plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer)
            extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
        in_ = std::move(extra);
        // The server's closing alert ends what there is to read.
        if (st == SEC_I_CONTEXT_EXPIRED) closed_ = true;
        if (st == SEC_I_RENEGOTIATE) {
          errno = WSAECONNABORTED;
          return -1;
        }
        continue;
      }
      if (st != SEC_E_INCOMPLETE_MESSAGE) {
        errno = WSAECONNABORTED;
        return -1;
      }
    }
    // A record arrives whole or not at all: a server sending it a byte at a time still has only
    // until the deadline.
    const int got = ReceiveMore(deadline);
    if (got == 0) {
      // A server that closes without its closing alert has still closed; the reply parser decides.
      closed_ = true;
      if (plain_.empty()) return 0;
    }
    if (got < 0) return -1;
  }
}

}  // namespace schannel

struct TTlsSession::TImpl {
  explicit TImpl(int fd) : channel(fd) {}
  schannel::TChannel channel;
};

TTlsSession::TTlsSession(int fd, const TTlsOptions& o, int timeoutMs) {
  const int64_t deadline = timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0;
  const std::string expected = NormalizedFingerprint(o.fingerprint);
  if (!o.fingerprint.empty() && expected.empty())
    throw ESocketError("TLS fingerprint \"" + o.fingerprint +
                       "\" is not a SHA-256 fingerprint (64 hex digits)");
  // A CA file that cannot serve is told before a byte goes to the server.
  if (expected.empty() && !o.caFile.empty()) CaFileStore(o.caFile);
  impl_ = std::make_unique<TImpl>(fd);
  impl_->channel.Handshake(o.host, deadline);
  PCCERT_CONTEXT cert = impl_->channel.PeerCertificate();
  if (!cert) throw ESocketError("TLS server " + o.host + " sent no certificate");
  struct TCertFree {
    PCCERT_CONTEXT c;
    ~TCertFree() { CertFreeCertificateContext(c); }
  } certFree{cert};
  if (expected.empty()) {
    CheckCertificate(cert, o);
    return;
  }
  // The fingerprint decides alone.
  const std::string got = schannel::Fingerprint(cert);
  std::string lower;
  for (char c : got)
    if (c != ':') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != expected)
    throw ESocketError("TLS certificate for " + o.host + " not trusted: its fingerprint " + got +
                       " is not the one configured");
}

TTlsSession::~TTlsSession() = default;

long TTlsSession::Write(const char* data, size_t count, int stallMs) {
  return impl_->channel.Write(data, count, stallMs);
}

long TTlsSession::Read(char* buffer, size_t count, int64_t deadline) {
  return impl_->channel.Read(buffer, count, deadline);
}

namespace schannel {

std::string Fingerprint(PCCERT_CONTEXT cert) {
  TSha256 sha;
  sha.Update(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  const std::string hex = sha.HexDigest();
  std::string r;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) r += ':';
    r += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    r += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return r;
}

}  // namespace schannel

}  // namespace tavik
