#pragma once
// The site template: the website record as template data, the functions the
// template may call besides the built-in ones, and the rendering of the
// template named "website" from the node's template file.

#include <ostream>
#include <string>

#include "base/error.hpp"
#include "site/paths.hpp"
#include "site/template.hpp"
#include "store/website.hpp"

namespace orvalen::site {

// The record as template data: every field under its own name (Name,
// Subdomains, Upstreams, Options, Status, Certificate, KXnodes,
// EarlyHintsURIs, Version, IntState, UserId, IPv4, IPv6). An absent list or
// map is an empty one; an absent certificate is a nil pointer, so that
// {{if .Certificate}} is false and {{.Certificate.Public}} is an error.
tmpl::Value website_value(const Website& w);

// Functions for writing values into an nginx file safely:
//   hostPort ENTRY PORT      an upstream or node entry as nginx's "server"
//                            takes it: an IPv6 address in brackets, and PORT
//                            (text or number) when the entry names none
//   nginxSafe TEXT           true when TEXT reads as itself inside a
//                            double-quoted nginx string: no quote, backslash,
//                            "$" or control character
//   certificateFile DOMAIN   the served certificate, trusted chain and key
//   trustedChainFile DOMAIN  files written for DOMAIN, under the root the
//   privateKeyFile DOMAIN    controller runs with
tmpl::FunctionMap site_functions(const Paths& paths);

// Reads the template file afresh and renders "website" over the record.
// Errors: the file's open or read error, or the engine's parse or execution
// error (a missing "website" included).
Result<std::string> render_website(const Website& w, const Paths& paths);

// Renders into out; any failure ends the process with status 2 and the
// error's text on standard error. The first form uses the process's
// CONTROLLER_ROOT.
void RenderTemplate(const Website& w, std::ostream& out);
void RenderTemplate(const Website& w, std::ostream& out, const Paths& paths);

}  // namespace orvalen::site
