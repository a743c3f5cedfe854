/*
 * Parses, checks and rebuilds URLs in the manner of Go's net/url. parse_url splits off the
 * fragment, then parse_reference splits the scheme, query, authority and path, checks their
 * escapes and keeps the raw escaped text in ParsedURL. str() and redacted() rebuild the text
 * through to_string, which re-escapes the path only when it cannot stand as it is. should_escape
 * is the single table of which characters need percent-encoding in each part of a URL; escape,
 * unescape and the path check all rely on it.
 */
#include "kestrix/url.hpp"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "base/gofmt.hpp"

namespace orvalen::kestrix {
namespace {

// Which part of a URL a string belongs to; should_escape decides by it.
enum class Mode { Path, PathSegment, Host, QueryComponent, Fragment, UserPassword };

bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A non-hex character gives 0; callers check is_hex first.
  return 0;
}

// True when c must be percent-encoded in the given part of a URL.
bool should_escape(char c, Mode mode) {
  if (is_alnum(c)) return false;
  // Sub-delimiters and the characters of IPv6 literals and zones stand in a
  // host as they are.
  if (mode == Mode::Host && std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos) return false;
  // The unreserved characters are never escaped in any mode.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    // Whether a reserved character is escaped depends on the part: for example '?' is escaped in
    // Path, while '/' stays in Path but is escaped in PathSegment.
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        case Mode::Host: return false;
      }
      // Reached only for a Mode value outside the enumeration.
      return true;
    default: break;
  }
  // A fragment also keeps '!', '(', ')' and '*' as they are.
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  // Everything else is escaped, including the space, '%' and every non-ASCII byte.
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // In a query component a space becomes '+', so "a b&c" gives "a+b%26c".
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (should_escape(c, mode)) {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      // Upper-case hex digits: byte 0xE9 gives "%E9".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Decodes %XX escapes, refusing broken ones and, in a host, characters that
// can't stand there.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it: "%4" at the end of the text or "%zz" fails, with the
      // error quoting up to three characters.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return fail(fmt::format("invalid URL escape {}", gofmt::quote(s.substr(i, 3))));
      }
      // In a host only escapes of non-ASCII bytes and "%25" are allowed.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(fmt::format("invalid URL escape {}", gofmt::quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
      continue;
    }
    // Raw ASCII characters that a host cannot hold, such as a space, are refused; '/' and the
    // sub-delimiters pass.
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && should_escape(c, mode)) {
      return fail(fmt::format("invalid character {} in host name", gofmt::quote(std::string_view(&c, 1))));
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// True when s can stand as it is as the escaped form of a path.
bool valid_encoded_path(std::string_view s) {
  for (const char c : s) {
    if (std::string_view("!$&'()*+,;=:@[]%").find(c) != std::string_view::npos) continue;
    if (should_escape(c, Mode::Path)) return false;
  }
  return true;
}

// "/a%20b" is returned as it is, while "/a b" is decoded and re-escaped to "/a%20b"; if decoding
// fails, the raw text is escaped, so each '%' becomes "%25".
std::string escaped_path(std::string_view raw) {
  if (valid_encoded_path(raw)) return std::string(raw);
  auto plain = unescape(raw, Mode::Path);
  return escape(plain ? *plain : std::string(raw), Mode::Path);
}

// Valid when empty, or when ':' is followed only by digits; ":" alone also counts as valid.
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// For a bracketed host the port is whatever follows the last ']'; otherwise it starts at the last
// ':', so "h:80x" fails with port ":80x". The host's escapes and characters are then checked in
// Host mode.
Result<void> check_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!valid_optional_port(port)) return fail(fmt::format("invalid port {} after host", gofmt::quote(port)));
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!valid_optional_port(port)) return fail(fmt::format("invalid port {} after host", gofmt::quote(port)));
  }
  if (auto st = unescape(host, Mode::Host); !st) return fail(st.error());
  return {};
}

// '%' is allowed here and its escapes are checked later by unescape; '@' is allowed because the
// authority is split at its last '@'.
bool valid_userinfo(std::string_view s) {
  for (const char c : s) {
    if (is_alnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Result<std::pair<std::string, std::string_view>> split_scheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return std::pair{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair{std::string(), raw};
  }
  return std::pair{std::string(), raw};
}

Result<ParsedURL> parse_reference(std::string_view raw) {
  for (const char c : raw) {
    // Control characters are refused before any other parsing.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  }
  ParsedURL u;
  auto split = split_scheme(raw);
  if (!split) return fail(split.error());
  u.scheme = split->first;
  // The scheme is stored in lower case, so "HTTPS:" gives "https".
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = split->second;
  // The query starts at the first '?'; a bare "?" still sets has_query with an empty query.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a colon in the first segment, as in "1a:b", would be mistaken for a
    // scheme, so it is refused.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  // "//" starts an authority, but without a scheme "///x" stays a path.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the userinfo, so the userinfo itself may contain '@'.
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto st = check_host(host); !st) return fail(st.error());
    u.host = std::string(host);
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!valid_userinfo(userinfo)) return fail("net/url: invalid userinfo");
      if (auto st = unescape(userinfo, Mode::UserPassword); !st) return fail(st.error());
      u.userinfo = std::string(userinfo);
      u.has_userinfo = true;
    }
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    // Marks the "file:/x" form, so to_string writes no "//" for it.
    u.omit_host = true;
  }
  // Only the escapes are checked here; the path keeps its raw escaped text.
  if (auto st = unescape(rest, Mode::Path); !st) return fail(st.error());
  u.path = std::string(rest);
  return u;
}

// The userinfo is passed separately so that redacted() can put in a masked password.
std::string to_string(const ParsedURL& u, std::string_view userinfo) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    const bool omit_host = u.omit_host && u.host.empty() && !u.has_userinfo;
    if ((!u.scheme.empty() || !u.host.empty() || u.has_userinfo) && !omit_host) {
      // "//" is written only with a host, a path or userinfo: scheme "http" with neither host nor
      // path gives just "http:".
      if (!u.host.empty() || !u.path.empty() || u.has_userinfo) out += "//";
      if (u.has_userinfo) out += std::string(userinfo) + "@";
      out += u.host;
    }
    const std::string path = escaped_path(u.path);
    // A relative path after a host gets a '/': host "h" and path "a" give "h/a".
    if (!path.empty() && path.front() != '/' && !u.host.empty()) out.push_back('/');
    out += path;
  }
  if (u.has_query) out += "?" + u.query;
  // An empty fragment is dropped, so "x#" prints as "x".
  if (u.has_fragment && !u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

// Go's path.Clean on a rooted path.
std::string clean_path(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string_view seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string ParsedURL::str() const {
  return to_string(*this, userinfo);
}

// "user:pass" prints as "user:xxxxx"; userinfo without ':' is printed unchanged.
std::string ParsedURL::redacted() const {
  const std::size_t colon = userinfo.find(':');
  if (!has_userinfo || colon == std::string::npos) return str();
  return to_string(*this, userinfo.substr(0, colon) + ":xxxxx");
}

// The fragment starts at the first '#'; errors in the rest quote the text without the fragment.
Result<ParsedURL> parse_url(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view without_fragment = raw.substr(0, hash);
  auto u = parse_reference(without_fragment);
  if (!u) return fail(fmt::format("parse {}: {}", gofmt::quote(without_fragment), u.error().text()));
  if (hash != std::string_view::npos) {
    const std::string_view fragment = raw.substr(hash + 1);
    if (auto st = unescape(fragment, Mode::Fragment); !st) {
      return fail(fmt::format("parse {}: {}", gofmt::quote(raw), st.error().text()));
    }
    u->has_fragment = true;
    u->fragment = std::string(fragment);
  }
  return u;
}

// A relative path is rooted for cleaning and the root is removed afterwards: ("a/b", "../c") gives
// "/a/b/../c", then "/a/c", then "a/c". A trailing '/' on elem is kept, so ("a", "b/") gives
// "a/b/".
std::string join_path(std::string_view path, std::string_view elem) {
  const bool relative = !path.starts_with("/");
  std::string joined = relative ? "/" + std::string(path) : std::string(path);
  if (!elem.empty()) joined += "/" + std::string(elem);
  std::string p = clean_path(joined);
  if (relative) p.erase(0, 1);
  if (elem.ends_with("/") && !p.ends_with("/")) p.push_back('/');
  return p;
}

std::string escape_path_segment(std::string_view s) {
  return escape(s, Mode::PathSegment);
}

// std::map yields keys in sorted order: {b: "1 2", a: "&"} gives "a=%26&b=1+2".
std::string encode_form(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += escape(k, Mode::QueryComponent);
    out.push_back('=');
    out += escape(v, Mode::QueryComponent);
  }
  return out;
}

// Text that does not parse is returned unchanged.
std::string redact_url(std::string_view url) {
  auto u = parse_url(url);
  return u ? u->redacted() : std::string(url);
}

}  // namespace orvalen::kestrix
