#include "core/lifecycle.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "kestrix/registration.hpp"
#include "outbound/early_hints.hpp"
#include "outbound/webhook.hpp"
#include "store/website_store.hpp"

namespace orvalen::core {
namespace {

constexpr StepResult kUnchanged{};

// The panel's error text; its own failure does not change the step's outcome.
void set_error(const Application& app, const Website& ws, std::string_view text) {
  (void)app.SetWebsiteError(ws.Name, text);
}

void clear_error(const Application& app, const Website& ws) {
  set_error(app, ws, "");
}

// Every address of every host name must be a cluster member.
StepResult step_new(const Application& app, Website& ws) {
  const std::vector<std::string> hosts = website_host_names(ws);
  if (!ws.Upstreams || ws.Upstreams->empty()) {
    set_error(app, ws, fmt::format("{} has no upstreams. Please check the upstreams settings.", ws.Name));
    return kUnchanged;
  }
  for (const std::string& host : hosts) {
    const kestrix::WebsiteAddresses found = kestrix::getWebsiteAddresses(host);
    if (found.ipv4.empty() && found.ipv6.empty()) {
      set_error(app, ws, fmt::format("{} has no ip address. Please check the domain DNS settings.", host));
      return kUnchanged;
    }
    for (const auto* family : {&found.ipv4, &found.ipv6}) {
      for (const std::string& address : *family) {
        const Result<bool> member = app.IsClusterMember(address);
        if (!member) {
          log::printf("Failed to check if {} is a cluster member: {}", address, member.error().text());
          exit_now(1);
        }
        if (!*member) {
          set_error(app, ws, fmt::format("IP address {} of {} does not match the Orvalen IP address.", address, host));
          log::printf("IP address {} of {} does not match the cluster IP address.", address, host);
          return kUnchanged;
        }
      }
    }
  }
  ws.IntState = "setup";
  clear_error(app, ws);
  return {.save = true};
}

// A certificate is requested until one is in the record; then the website is
// registered at the Kestrix service.
StepResult step_setup(const Application& app, Website& ws) {
  if (!ws.Certificate) {
    log::printf("Pushing the certificate request for {}...", ws.Name);
    if (const Result<void> pushed = app.QueuePush(kCertificateQueue, ws.Name); !pushed) {
      log::printf("Can't push the certificate request for {} to the queue, {}", ws.Name, pushed.error().text());
    }
    return kUnchanged;
  }
  log::printf("Registering {} at Kestrix...", ws.Name);
  // On a copy, so that a registration failing half-way leaves nothing in
  // the record that the caller would not save.
  Website registered = ws;
  if (const Result<void> done = kestrix::registerWebsiteAtKestrix(app, registered); !done) {
    set_error(app, ws, "Website registration at Kestrix failed.");
    log::printf("{} registration at Kestrix failed, {}", ws.Name, done.error().text());
    return kUnchanged;
  }
  log::printf("{} is ready to proceed the traffic", ws.Name);
  ws = std::move(registered);
  ws.IntState = "ready";
  clear_error(app, ws);
  return {.save = true};
}

// The Early Hints links, when the website wants them, then online.
StepResult step_ready(const Application& app, Website& ws) {
  if (ws.option_on("early_hints")) {
    Website collected = ws;
    if (const Result<void> links = GetWebsiteLinksList(collected); !links) {
      set_error(app, ws, "Upstreams are not available");
      log::printf("Upstreams are not available {}: {}", ws.Name, links.error().text());
      return kUnchanged;
    }
    ws.EarlyHintsURIs = std::move(collected.EarlyHintsURIs);
  } else {
    ws.EarlyHintsURIs.emplace();  // stored as [], never null
  }
  ws.IntState = "online";
  if (ws.Status != "paused") ws.Status = "online";
  clear_error(app, ws);
  return {.save = true, .publish_after_save = true};
}

// Removal: the record goes, so nothing is left to save.
StepResult step_deleted(const Application& app, const Website& ws) {
  if (const Result<void> gone = kestrix::unregisterWebsiteAtKestrix(app, ws); !gone) {
    log::line(gone.error().text());
  }
  if (const Result<void> deleted = app.DelDatabaseValue(website_key(ws.Name)); !deleted) {
    log::line(deleted.error().text());
    return kUnchanged;
  }
  app.Broadcast(kWebsiteDeletedEvents, ws.Name);
  startWebhookCall(ws);
  return kUnchanged;
}

}  // namespace

std::vector<std::string> website_host_names(const Website& ws) {
  std::vector<std::string> hosts{ws.Name};
  if (ws.Subdomains) {
    for (const std::string& sub : *ws.Subdomains) {
      if (!sub.empty()) hosts.push_back(sub + "." + ws.Name);
    }
  }
  return hosts;
}

StepResult updateWebsiteStatus(const Application& app, Website& ws) {
  if (ws.IntState == "new") return step_new(app, ws);
  if (ws.IntState == "setup") return step_setup(app, ws);
  if (ws.IntState == "ready") return step_ready(app, ws);
  if (ws.IntState == "deleted") return step_deleted(app, ws);
  return kUnchanged;  // "online" and states of no meaning here
}

}  // namespace orvalen::core
