#pragma once
// One HTTP or HTTPS request to a monitoring service (libcurl; Windows: WinHTTP, which follows
// the machine's proxy settings as its other services do).
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik {

// A monitoring service answers with a few hundred bytes of header: one that sends more (or never
// ends it) is refused with these words rather than read until memory runs out.
inline constexpr size_t HttpHeaderMax = 64 * 1024;
inline constexpr const char* HttpHeaderTooLong = "the service's answer header is too long (over 65536 bytes)";
static_assert(HttpHeaderMax == 65536, "the words name the bound");

// A GET, or with body a POST (method names another, such as PUT) of text/plain; the whole
// exchange, connect included, within timeoutMs (0: without limit). Only http:// and https://
// addresses are followed, a server's certificate is checked, and the answer's body is dropped.
// Empty when the service answered with a success status, else why not.
std::string HttpRequest(const std::string& address, const std::string* body, int32_t timeoutMs,
                        const char* method, const std::string& userAgent);

}  // namespace tavik
