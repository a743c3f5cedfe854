/*
 * Builds the libcurl easy handle that each outbound call to a customer's server starts from;
 * callers set their own options on the returned handle and perform it, keeping errbuf alive while
 * curl may write its error text there.
 */
#include "outbound/customer_http.hpp"

namespace orvalen {

curl::Easy customer_http_handle(const std::string& url, const std::string& user_agent, char* errbuf) {
  curl::Easy h = curl::make_easy();
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  return h;
}

}  // namespace orvalen
