#pragma once
// A TLS client connection through Schannel over a connected socket: what the session and the
// certificate fetch share. Only the Windows side of the platform includes this.
#include <winsock2.h>
// After winsock2.h, which windows.h must not pull in before it.
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

namespace tavik::schannel {

class TChannel {
 public:
  explicit TChannel(int fd);  // the socket is non-blocking from here on
  ~TChannel();                // sends the closing alert without waiting for the peer's
  TChannel(const TChannel&) = delete;
  TChannel& operator=(const TChannel&) = delete;

  // Completes the handshake before the monotonic deadline (ms, 0: without limit), sending the
  // name unless it is an address; checks no certificate. Throws ESocketError with the reason.
  void Handshake(const std::string& host, int64_t deadline);
  // The server's certificate (the caller frees it); null when it sent none.
  PCCERT_CONTEXT PeerCertificate();
  // As TTlsSession's, errno carrying the Winsock code of a failure.
  long Write(const char* data, size_t count, int stallMs);
  long Read(char* buffer, size_t count, int64_t deadline);

 private:
  static unsigned long RequestFlags();
  int Await(short events, int64_t deadline) const;
  // 0, or the Winsock code of the failure (WSAETIMEDOUT when a wait ran out). A wait ends at the
  // deadline, or after stallMs without progress when that is above 0.
  int SendAll(const char* data, size_t count, int64_t deadline, int stallMs);
  // 1 when bytes came, 0 when the peer closed, -1 with errno set.
  int ReceiveMore(int64_t deadline);

  int fd_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;     // received, not yet decrypted
  std::string plain_;  // decrypted, not yet read
  bool closed_ = false;
};

// SHA-256 of the certificate, upper-case hex pairs joined by colons.
std::string Fingerprint(PCCERT_CONTEXT cert);

}  // namespace tavik::schannel
