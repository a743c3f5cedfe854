/*
 * Turns a website record into template data, supplies the helper functions a site template may
 * call, and renders the node's template file. render_website reads the file again on each call and
 * parses it under its base name with site_functions. It then executes "website" over
 * website_value. RenderTemplate wraps this and ends the process on any error. The helpers check
 * the kind of each argument and turn a mismatch into an error result.
 */
#include "site/site_template.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fatal.hpp"
#include "base/hostnames.hpp"
#include "base/process.hpp"
#include "base/syserror.hpp"

namespace orvalen::site {
namespace {

using tmpl::Value;
using Args = std::span<const Value>;

// An absent list becomes an empty list rather than nil, so a range over it writes nothing.
Value texts(const TextList& list) {
  std::vector<Value> items;
  if (list) {
    for (const std::string& s : *list) items.push_back(Value::text(s));
  }
  return Value::list(std::move(items), "[]string");
}

Value options(const OptionMap& map) {
  std::map<std::string, Value> entries;
  if (map) {
    for (const auto& [k, v] : *map) entries.emplace(k, Value::text(v));
  }
  return Value::map(std::move(entries), "map[string]string");
}

// Every certificate field is exposed, Private included, and LastUpdated is a signed integer.
Value certificate(const std::optional<Certificate>& c) {
  if (!c) return Value::nil_pointer("*Certificate");
  return Value::record({{"Issuer", Value::text(c->Issuer)},
                        {"Public", Value::text(c->Public)},
                        {"Private", Value::text(c->Private)},
                        {"CSR", Value::text(c->CSR)},
                        {"LastUpdated", Value::integer(c->LastUpdated)}},
                       "*Certificate");
}

// A wrong kind becomes an error that names the value's type, so a template mistake ends the
// execution with a message instead of reaching as_string on a non-text value.
Result<std::string> text_arg(const Value& v, std::string_view what) {
  if (v.kind() != Value::Kind::String) return fail(std::string(what) + " must be text, not " + v.type_name());
  return v.as_string();
}

// PORT may be a number or text, and a port written in the entry itself wins. For example, an entry
// parsed as IPv6 "::1" with 8080 gives "[::1]:8080", while an entry whose parsed port is 9000
// keeps 9000 whatever PORT is.
Result<Value> host_port(Args a) {
  const auto entry = text_arg(a[0], "the entry");
  if (!entry) return fail(entry.error());
  std::string port;
  if (a[1].kind() == Value::Kind::Int) {
    port = std::to_string(a[1].as_int());
  } else if (const auto p = text_arg(a[1], "the port")) {
    port = *p;
  } else {
    return fail(p.error());
  }
  const auto parsed = parse_host_entry(*entry);
  // The entry is checked again here, so hostPort refuses unsafe text even when the record did not
  // pass ready_for_nginx.
  if (!parsed || !is_safe_host_entry(*entry)) return fail("not a host entry: " + *entry);
  std::string out = parsed->ipv6 ? "[" + parsed->host + "]" : parsed->host;
  return Value::text(out + ":" + (parsed->port.empty() ? port : parsed->port));
}

// Inside a double-quoted nginx string a quote or backslash ends or escapes
// the string and "$" starts a variable; control characters have no place in
// a header or path.
Result<Value> nginx_safe(Args a) {
  const auto s = text_arg(a[0], "the value");
  if (!s) return fail(s.error());
  for (const char c : *s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '$' || b < 0x20 || b == 0x7F) return Value::boolean(false);
  }
  return Value::boolean(true);
}

// The member-function pointer is a template argument, so one lambda body serves all three file
// functions. paths is captured by copy, so the function map stays valid after the caller's Paths
// is gone.
template <std::string (Paths::*File)(std::string_view) const>
tmpl::FunctionDef file_of(const Paths& paths) {
  return {1, 1, [paths](Args a) -> Result<Value> {
            const auto domain = text_arg(a[0], "the domain");
            if (!domain) return fail(domain.error());
            return Value::text((paths.*File)(*domain));
          }};
}

Result<std::string> read_file(const std::string& path) {
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried. A read of zero bytes marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Value website_value(const Website& w) {
  return Value::record({{"Name", Value::text(w.Name)},
                        {"Subdomains", texts(w.Subdomains)},
                        {"Upstreams", texts(w.Upstreams)},
                        {"Options", options(w.Options)},
                        {"Status", Value::text(w.Status)},
                        {"Certificate", certificate(w.Certificate)},
                        {"KXnodes", texts(w.KXnodes)},
                        {"EarlyHintsURIs", texts(w.EarlyHintsURIs)},
                        {"Version", Value::unsigned_integer(w.Version)},
                        {"IntState", Value::text(w.IntState)},
                        {"UserId", Value::text(w.UserId)},
                        {"IPv4", Value::text(w.IPv4)},
                        {"IPv6", Value::text(w.IPv6)}},
                       "Website");
}

tmpl::FunctionMap site_functions(const Paths& paths) {
  return tmpl::FunctionMap{
      {"hostPort", {2, 2, host_port}},
      {"nginxSafe", {1, 1, nginx_safe}},
      {"certificateFile", file_of<&Paths::certificate_file>(paths)},
      {"trustedChainFile", file_of<&Paths::trusted_chain_file>(paths)},
      {"privateKeyFile", file_of<&Paths::key_file>(paths)},
  };
}

Result<std::string> render_website(const Website& w, const Paths& paths) {
  const std::string file = paths.template_file();
  const auto text = read_file(file);
  if (!text) return fail(text.error());
  // The text after the last "/" names the top-level template. With no "/", rfind gives npos, npos
  // + 1 wraps to 0, and the whole path is used.
  const std::string name = file.substr(file.rfind('/') + 1);
  auto set = tmpl::TemplateSet::parse(name, *text, site_functions(paths));
  if (!set) return fail(set.error());
  // A file that parses but has no "website" template fails here, at execution.
  return set->execute("website", website_value(w));
}

void RenderTemplate(const Website& w, std::ostream& out) {
  RenderTemplate(w, out, Paths::from_settings());
}

void RenderTemplate(const Website& w, std::ostream& out, const Paths& paths) {
  const auto text = render_website(w, paths);
  if (!text) fatal_exit(2, text.error().text());
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
}

}  // namespace orvalen::site
