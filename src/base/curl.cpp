/*
 * Helpers that create libcurl handles after a one-time global init, grow header lists and turn
 * curl codes into errors.
 */
#include "base/curl.hpp"

#include <mutex>

namespace orvalen::curl {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

Easy make_easy() {
  global_init();
  return Easy(curl_easy_init());
}

void append(Slist& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  // curl returns the list's head, the same pointer list already holds, so release comes before
  // reset to keep the list from being freed; a null result leaves the old list owned and
  // unchanged.
  if (l != nullptr) {
    (void)list.release();
    list.reset(l);
  }
}

Error error(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return Error(errbuf);
  return Error(curl_easy_strerror(code));
}

}  // namespace orvalen::curl
