#pragma once
// One HTTP or HTTPS request to a monitoring service (libcurl; Windows: WinHTTP, which follows
// the machine's proxy settings as its other services do).
#include <cstdint>
#include <string>

namespace tavik {

// A GET, or with body a POST (method names another, such as PUT) of text/plain; the whole
// exchange, connect included, within timeoutMs (0: without limit). Only http:// and https://
// addresses are followed, a server's certificate is checked, and the answer's body is dropped.
// Empty when the service answered with a success status, else why not.
std::string HttpRequest(const std::string& address, const std::string* body, int32_t timeoutMs,
                        const char* method, const std::string& userAgent);

}  // namespace tavik
