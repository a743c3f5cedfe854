#pragma once
// What every outbound call to a customer's server has in common.

#include <string>

#include "base/curl.hpp"

namespace orvalen {

// A handle for one HTTP/1.1 exchange with url over http or https: no proxy
// whatever the environment says, no cookies, no signals (it runs on worker
// threads), TCP keep-alive probes every 30 seconds, and curl's error text in
// errbuf (CURL_ERROR_SIZE bytes, which must outlive the handle's transfers).
curl::Easy customer_http_handle(const std::string& url, const std::string& user_agent, char* errbuf);

}  // namespace orvalen
