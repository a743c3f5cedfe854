#pragma once
// RAII for libcurl handles and the one translation of curl's codes into
// errors. Every HTTP client of the controller builds on these.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace orvalen::curl {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// curl_global_init, done once for the process before the first handle.
void global_init();

// A new easy handle (global_init done).
Easy make_easy();

// Appends one header line to list.
void append(Slist& list, const std::string& line);

// The error for a failed transfer: curl's detail text from errbuf when it has
// one, else curl's generic text for code.
Error error(CURLcode code, const char* errbuf);

}  // namespace orvalen::curl
