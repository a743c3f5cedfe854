#pragma once
// URL handling of the service client: the parse that decides whether a base
// URL is usable, the version step's path join, and the encodings of request
// paths and form bodies.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvalen::kestrix {

// A URL split the way node operators' tools have always split KESTRIX_URL:
// scheme (lower-cased), opaque part, user info, host (with port), path
// (escaped, as written), query and fragment.
struct ParsedURL {
  std::string scheme;
  std::string opaque;    // the rest of "scheme:rest" when rest does not start with "/"
  std::string userinfo;  // "user" or "user:password", as written
  bool has_userinfo = false;
  std::string host;        // "host", "host:port", "[v6]:port"
  bool omit_host = false;  // "scheme:/path": written again without "//"
  std::string path;
  std::string query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;

  // The URL as text again.
  std::string str() const;
  // str() with the password of the user info replaced by "xxxxx", for logs.
  std::string redacted() const;
};

// Parses raw; the error text is `parse "<raw>": <reason>`.
Result<ParsedURL> parse_url(std::string_view raw);

// The path with the segment elem appended, cleaned as a slash-separated path
// ("//" collapsed, "." and ".." resolved, trailing "/" dropped unless elem
// ends in one).
std::string join_path(std::string_view path, std::string_view elem);

// A path segment with the characters that can't stand in one percent-encoded.
std::string escape_path_segment(std::string_view s);

// A form body: keys in ascending order, "key=value" joined with "&", keys
// and values in the form encoding (blank as "+", everything but letters,
// digits and "-_.~" as %XX).
std::string encode_form(const std::map<std::string, std::string>& fields);

// A URL text with a password in its user info masked, for log lines. Texts
// that don't parse are returned as they are.
std::string redact_url(std::string_view url);

}  // namespace orvalen::kestrix
