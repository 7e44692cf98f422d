#include "platform/uHttp.h"

#include <windows.h>
// windows.h first: winhttp.h takes its types from it.
#include <winhttp.h>

#include "platform/uClock.h"
#include "platform/uErrors.h"
#include "platform/win/uWin.h"

namespace tavik {

namespace {
// Closes a WinHTTP handle however the request ends.
struct THttpHandle {
  HINTERNET h = nullptr;
  ~THttpHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// WinHTTP's codes that a ping or a push meets, in words a user can act on: neither Windows nor
// every winhttp.dll (Wine's has none) carries texts for them.
std::string Failure() {
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // how some WinHTTPs pass on the socket's own time-out
      return "timed out: the service did not answer in time";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the service's host name cannot be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return "cannot connect to the service";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
      return "the service closed or reset the connection";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the service's answer is not HTTP";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:  // WinHTTP's own bound is HttpHeaderMax
      return HttpHeaderTooLong;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "not an http:// or https:// address";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the service's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the service's certificate is signed by an authority the system does not trust";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the service's certificate is for another host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the service's certificate has expired or is not valid yet";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "the service's certificate could not be checked for revocation";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the service asks for a client certificate";
    // Given where the certificate check fails inside the handshake, as well as for a handshake
    // that breaks off.
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the TLS handshake with the service failed (its certificate may not be trusted)";
    default:
      break;
  }
  wchar_t text[512] = {};
  if (FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                     GetModuleHandleW(L"winhttp.dll"), code, 0, text, 512, nullptr)) {
    std::string r = win::Narrow(text);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' ' || r.back() == '.'))
      r.pop_back();
    return r;
  }
  return SysErrorMessage(static_cast<int>(code));
}
}  // namespace

std::string HttpRequest(const std::string& address, const std::string* body, int32_t timeoutMs,
                        const char* method, const std::string& userAgent) {
  const std::wstring url = win::Widen(address);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      parts.dwUserNameLength = parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return Failure();
  // Only the web: a setting naming file:// or another scheme reads or writes nothing here.
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return "not an http:// or https:// address";
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The machine's proxy settings, as the server's other services use them.
  THttpHandle session{WinHttpOpen(win::Widen(userAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) return Failure();
  // WinHTTP bounds each stage (resolving, connecting, sending, receiving) on its own, each by the
  // one time the mail client also allows; the wait for the answer's headers has a bound of its
  // own, set on the request below.
  if (timeoutMs > 0) WinHttpSetTimeouts(session.h, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
  const int64_t deadline = MonotonicMs() + timeoutMs;
  THttpHandle connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (!connection.h) return Failure();
  const std::wstring verb = method ? win::Widen(method) : body ? L"POST" : L"GET";
  THttpHandle request{WinHttpOpenRequest(connection.h, verb.c_str(), path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
  if (!request.h) return Failure();
  // A redirect is followed to the web only, never from https:// down to http://.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // Without it a server that takes the request and stays silent holds the run (for good under
  // some WinHTTPs, whose default is no limit).
  if (timeoutMs > 0) {
    DWORD answer = static_cast<DWORD>(timeoutMs);
    WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer, sizeof answer);
  }
  // The user name and password of an address such as http://user:secret@host/ go as Basic.
  if (parts.dwUserNameLength > 0) {
    const std::wstring user(parts.lpszUserName, parts.dwUserNameLength),
        password(parts.lpszPassword ? parts.lpszPassword : L"", parts.dwPasswordLength);
    WinHttpSetCredentials(request.h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                          password.c_str(), nullptr);
  }
  // An answer's header is bounded where WinHTTP bounds it, and looked at again once received:
  // not every WinHTTP keeps the bound, and a header without end must not fill the memory of a run.
  DWORD headerMax = static_cast<DWORD>(HttpHeaderMax);
  WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerMax, sizeof headerMax);
  const wchar_t* headers = body ? L"Content-Type: text/plain; charset=utf-8" : WINHTTP_NO_ADDITIONAL_HEADERS;
  const DWORD size = body ? static_cast<DWORD>(body->size()) : 0;
  if (!WinHttpSendRequest(request.h, headers, body ? static_cast<DWORD>(-1L) : 0,
                          body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, size, size, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr))
    return Failure();
  DWORD raw = 0;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           WINHTTP_NO_OUTPUT_BUFFER, &raw, WINHTTP_NO_HEADER_INDEX) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER && raw / sizeof(wchar_t) > HttpHeaderMax)
    return HttpHeaderTooLong;
  DWORD status = 0, length = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX))
    return Failure();
  // The answer's body is read to its end and dropped, so the connection closes cleanly; a body
  // that trickles on past the time allowed is cut off (the status is known already).
  char sink[4096];
  for (DWORD got = 0; WinHttpReadData(request.h, sink, sizeof sink, &got) && got > 0;)
    if (timeoutMs > 0 && MonotonicMs() > deadline) break;
  if (status < 200 || status >= 300) return "the service answered HTTP " + std::to_string(status);
  return {};
}

}  // namespace tavik
