#include "platform/uHttp.h"

#include <curl/curl.h>

#include <mutex>

namespace tavik {

namespace {
std::once_flag curlInit;

struct TAnswer {
  size_t headerBytes = 0;
  bool headerTooLong = false;
  bool bodySeen = false;
};

// Each whole header line as it comes; a line returned short of its size ends the exchange.
size_t CountHeader(char*, size_t size, size_t count, void* answer) {
  TAnswer& a = *static_cast<TAnswer*>(answer);
  a.headerBytes += size * count;
  if (a.headerBytes <= HttpHeaderMax) return size * count;
  a.headerTooLong = true;
  return 0;
}

size_t Discard(char*, size_t size, size_t count, void* answer) {
  static_cast<TAnswer*>(answer)->bodySeen = true;
  return size * count;
}
}  // namespace

std::string HttpRequest(const std::string& address, const std::string* body, int32_t timeoutMs,
                        const char* method, const std::string& userAgent) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return "cannot start the HTTP client";
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  // Only the web: a setting naming file:// or another scheme reads or writes nothing here.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The whole exchange, connect included, within the one time the mail client also allows.
  if (timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  TAnswer answer;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CountHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_slist* headers = nullptr;
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (method) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0, sent = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // One header line without end is not handed out: the library holds it until its memory for a
  // line runs out. Once the request is out and before the body, nothing else takes memory.
  if (answer.headerTooLong || (rc == CURLE_OUT_OF_MEMORY && sent > 0 && !answer.bodySeen))
    return HttpHeaderTooLong;
  if (rc != CURLE_OK) return *error ? error : curl_easy_strerror(rc);
  if (status < 200 || status >= 300) return "the service answered HTTP " + std::to_string(status);
  return {};
}

}  // namespace tavik
