/*
 * Converts the website record to and from JSON. MarshalJSON writes each member in a fixed order
 * through json::Writer. UnmarshalJSON parses leniently with a per-thread simdjson parser, then
 * sends each known key to a typed reader, which treats null as "keep" for scalars and "absent" for
 * lists, maps and the certificate, and turns any other wrong type into an error that names the
 * member. Unknown keys are skipped. stored_version reads only "version" and gives 0 on any
 * failure.
 */
#include "store/website.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <functional>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace orvalen {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The message names the member, the expected kind and json::type_name of the actual element type.
Error type_error(std::string_view member, std::string_view want, element e) {
  return Error(fmt::format("cannot decode website record: member \"{}\": expected {}, got {}", member, want,
                           json::type_name(e.type())));
}

Result<void> read_text(element e, std::string_view member, std::string& out) {
  // A null text leaves out untouched, so a null "domain" keeps whatever Name already held.
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return fail(type_error(member, "a string", e));
  out.assign(s);
  return {};
}

Result<void> read_list(element e, std::string_view member, TextList& out) {
  if (e.is_null()) {
    // Unlike a text, a null list resets the optional, so null and [] decode to different values.
    out.reset();
    return {};
  }
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return fail(type_error(member, "a list of strings", e));
  std::vector<std::string> items;
  items.reserve(arr.size());
  for (element item : arr) {
    std::string s;
    // Each item goes through read_text, so a null item becomes an empty string, while a number
    // fails under the list's member name.
    if (auto st = read_text(item, member, s); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

Result<void> read_options(element e, std::string_view member, OptionMap& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return fail(type_error(member, "an object of strings", e));
  // An existing map is merged into rather than replaced, and a repeated key takes the later value.
  if (!out) out.emplace();
  for (auto field : obj) {
    std::string value;
    if (auto st = read_text(field.value, member, value); !st) return st;
    (*out)[std::string(field.key)] = std::move(value);
  }
  return {};
}

Result<void> read_uint(element e, std::string_view member, std::uint64_t& out) {
  if (e.is_null()) return {};
  // get_uint64 accepts only non-negative integers, so -1 or 1.5 fail here.
  if (e.get_uint64().get(out) != simdjson::SUCCESS) return fail(type_error(member, "an unsigned integer", e));
  return {};
}

Result<void> read_int(element e, std::string_view member, std::int64_t& out) {
  if (e.is_null()) return {};
  if (e.get_int64().get(out) != simdjson::SUCCESS) return fail(type_error(member, "an integer", e));
  return {};
}

// The position of each name is its case number in read_certificate. Reordering this array means
// renumbering that switch.
constexpr std::array<std::string_view, 5> kCertificateKeys = {"issuer", "public", "private", "csr", "last_updated"};

Result<void> read_certificate(element e, std::string_view member, std::optional<Certificate>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return fail(type_error(member, "an object", e));
  if (!out) out.emplace();
  Certificate& c = *out;
  for (auto field : obj) {
    Result<void> st;
    switch (json::match_key(kCertificateKeys, field.key)) {
      case 0: st = read_text(field.value, "issuer", c.Issuer); break;
      case 1: st = read_text(field.value, "public", c.Public); break;
      case 2: st = read_text(field.value, "private", c.Private); break;
      case 3: st = read_text(field.value, "csr", c.CSR); break;
      case 4: st = read_int(field.value, "last_updated", c.LastUpdated); break;
      // Unknown certificate keys leave st as success and are ignored.
      default: break;
    }
    if (!st) return st;
  }
  return {};
}

// The positions here are the case numbers in UnmarshalJSON's switch and must stay in step with it.
constexpr std::array<std::string_view, 11> kWebsiteKeys = {
    "domain",  "subdomains", "upstreams",        "options", "status",  "certificate",
    "servers", "early_hints_uris", "version", "int_state", "user_id",
};

simdjson::dom::parser& thread_parser() {
  // A simdjson parser owns the document it last parsed, so each thread needs its own. Elements
  // taken from it stay valid only until that thread parses again.
  thread_local simdjson::dom::parser parser;
  return parser;
}

}  // namespace

std::string Website::MarshalJSON() const {
  json::Writer w;
  w.begin_object();
  w.key("domain").string(Name);
  w.key("subdomains");
  w.string_list(Subdomains);
  w.key("upstreams");
  w.string_list(Upstreams);
  w.key("options");
  if (Options) {
    w.begin_object();
    for (const auto& [k, v] : *Options) w.key(k).string(v);  // std::map: ascending byte order
    w.end_object();
  } else {
    // An absent map is written as null, and an empty one as {}, matching the two cases
    // read_options distinguishes.
    w.null();
  }
  w.key("status").string(Status);
  w.key("certificate");
  if (Certificate) {
    w.begin_object();
    w.key("issuer").string(Certificate->Issuer);
    w.key("public").string(Certificate->Public);
    w.key("private").string(Certificate->Private);
    w.key("csr").string(Certificate->CSR);
    w.key("last_updated").integer(Certificate->LastUpdated);
    w.end_object();
  } else {
    w.null();
  }
  w.key("servers");
  // KXnodes goes out under "servers", the key UnmarshalJSON reads back into it.
  w.string_list(KXnodes);
  w.key("early_hints_uris");
  w.string_list(EarlyHintsURIs);
  w.key("version").uint(Version);
  w.key("int_state").string(IntState);
  // user_id is left out when empty, and a missing key decodes to an empty UserId, so the round
  // trip holds. IPv4 and IPv6 are never written.
  if (!UserId.empty()) w.key("user_id").string(UserId);
  w.end_object();
  return w.take();
}

Result<void> Website::UnmarshalJSON(std::string_view text) {
  element root;
  if (auto err = json::parse_lenient(thread_parser(), text, root); err != simdjson::SUCCESS) {
    return fail(fmt::format("cannot decode website record: {}", simdjson::error_message(err)));
  }
  // null is checked before the object test so that it gets its own message.
  if (root.is_null()) return fail("cannot decode website record: the stored value is null");
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) {
    return fail(fmt::format("cannot decode website record: expected an object, got {}", json::type_name(root.type())));
  }
  // Members are read in text order, so a duplicated key ends with its last value.
  for (auto field : obj) {
    Result<void> st;
    switch (json::match_key(kWebsiteKeys, field.key)) {
      case 0: st = read_text(field.value, "domain", Name); break;
      case 1: st = read_list(field.value, "subdomains", Subdomains); break;
      case 2: st = read_list(field.value, "upstreams", Upstreams); break;
      case 3: st = read_options(field.value, "options", Options); break;
      case 4: st = read_text(field.value, "status", Status); break;
      case 5: st = read_certificate(field.value, "certificate", Certificate); break;
      case 6: st = read_list(field.value, "servers", KXnodes); break;
      case 7: st = read_list(field.value, "early_hints_uris", EarlyHintsURIs); break;
      case 8: st = read_uint(field.value, "version", Version); break;
      case 9: st = read_text(field.value, "int_state", IntState); break;
      case 10: st = read_text(field.value, "user_id", UserId); break;
      default: break;
    }
    if (!st) return st;
  }
  // This runs after all members, so the order of the keys in the text does not matter. For
  // example, {"status":"online"} gives IntState "online", while adding "int_state":"paused" keeps
  // "paused".
  if (IntState.empty()) IntState = Status;
  return {};
}

std::string Website::option(std::string_view key) const {
  if (!Options) return {};
  // find needs a std::string key here because the map's comparator takes no string_view.
  const auto it = Options->find(std::string(key));
  return it == Options->end() ? std::string() : it->second;
}

Result<Website> decode_website(std::string_view text) {
  Website w;
  if (auto st = w.UnmarshalJSON(text); !st) return fail(st.error());
  return w;
}

std::uint64_t stored_version(std::string_view text) {
  element root;
  // Any parse or type failure returns 0, which save_attempt treats the same as a missing record.
  if (json::parse_lenient(thread_parser(), text, root) != simdjson::SUCCESS) return 0;
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return 0;
  constexpr std::array<std::string_view, 1> kKeys = {"version"};
  std::uint64_t version = 0;
  for (auto field : obj) {
    if (json::match_key(kKeys, field.key) != 0) continue;
    // A null "version" is skipped, and a repeated one keeps its last valid value.
    if (field.value.is_null()) continue;
    if (field.value.get_uint64().get(version) != simdjson::SUCCESS) return 0;
  }
  return version;
}

}  // namespace orvalen
