#include "core/handlers.hpp"

#include "base/fatal.hpp"
#include "base/gofmt.hpp"
#include "base/log.hpp"
#include "core/lifecycle.hpp"
#include "outbound/early_hints.hpp"
#include "outbound/webhook.hpp"
#include "site/site_files.hpp"
#include "site/system_commands.hpp"

namespace orvalen::core {
namespace {

constexpr auto kSkipUnreadable = Application::WalkMode::SkipUnreadable;

// Saves a stepped record and, once the save has returned, publishes what the
// step asked for. A save dropped as stale counts as done. A failed save ends
// the process: the lifecycle can't go on without it.
void save_stepped(const Application& app, const Website& ws, const StepResult& step) {
  if (const Result<void> saved = app.SaveWebsite(ws); !saved) {
    log::printf("Can't save the website {}, {}", ws.Name, saved.error().text());
    exit_now(1);
  }
  if (step.publish_after_save) app.Broadcast(kWebsiteUpdatedEvents, ws.Name);
}

bool same_links(const TextList& a, const TextList& b) {
  static const std::vector<std::string> none;
  return a.value_or(none) == b.value_or(none);
}

}  // namespace

void processQueuedWebsite(const Application& app, const std::string& domain) {
  log::printf("Processing website {}{}", domain, gofmt::kEllipsis);
  if (Result<Website> ws = app.GetWebsite(domain); !ws) {
    log::printf("Can't get website {} from the database, {}", domain, ws.error().text());
  } else {
    log::printf("Got website {} config version {}", ws->Name, ws->Version);
    if (const StepResult step = updateWebsiteStatus(app, *ws); step.save) {
      save_stepped(app, *ws, step);
      // The version as loaded: the store now holds the next one.
      log::printf("Website {} config version {} updated", ws->Name, ws->Version);
      startWebhookCall(std::move(*ws));
    }
  }
  log::printf("Website {} processed", domain);
}

void applyWebsitesConfigCronJob(const Application& app) {
  log::printf("Applying websites configuration{}", gofmt::kEllipsis);
  // A walk cut short by a store failure is not reported: the next run
  // starts over.
  (void)app.ForEachWebsite(
      [&](Website ws) {
        const StepResult step = updateWebsiteStatus(app, ws);
        if (!step.save) return;
        save_stepped(app, ws, step);
        startWebhookCall(std::move(ws));
      },
      kSkipUnreadable);
  log::line("Websites configuration applied");
}

void refreshEarlyHintsCronJob(const Application& app) {
  (void)app.ForEachWebsite(
      [&](Website ws) {
        if (ws.IntState != "online" || !ws.option_on("early_hints")) return;
        const TextList old_links = ws.EarlyHintsURIs;
        if (const Result<void> links = GetWebsiteLinksList(ws); !links) {
          log::printf("Upstreams are not available {}: {}", ws.Name, links.error().text());
          return;
        }
        if (same_links(old_links, ws.EarlyHintsURIs)) return;
        log::printf("Early hint links updated for {}", ws.Name);
        // Not fatal here: the website stays online with its old links, and
        // the next run tries again. The event still goes out; nodes then
        // render what the store holds.
        if (const Result<void> saved = app.SaveWebsite(ws); !saved) {
          log::printf("Can't save the website {}, {}", ws.Name, saved.error().text());
        }
        app.Broadcast(kWebsiteUpdatedEvents, ws.Name);
      },
      kSkipUnreadable);
}

void handleWebsiteUpdatedEvent(const Application& app, const std::string& domain) {
  log::printf("Processing website update event for {}", domain);
  Result<Website> ws = app.GetWebsite(domain);
  if (!ws) {
    log::printf("Can't update website {} configuration, {}", domain, ws.error().text());
    return;
  }
  site::writeWebsiteConfigFile(std::move(*ws));
  site::reloadNginxConfiguration();
  log::printf("Website update event for {} completed", domain);
}

void handleWebsiteDeletedEvent(const Application& /*app: the store is not touched*/, const std::string& domain) {
  log::printf("Processing website delete event for {}", domain);
  if (const Result<void> deleted = site::deleteWebsiteConfiguration(domain); !deleted) {
    log::line(deleted.error().text());
  } else {
    site::reloadNginxConfiguration();
  }
  log::printf("Website delete event for {} completed", domain);
}

void handleMaintenanceReload(const Application& app, const std::string& /*message*/) {
  (void)app.ForEachWebsite([](Website ws) { site::writeWebsiteConfigFile(std::move(ws)); }, kSkipUnreadable);
  site::reloadNginxConfiguration();
}

}  // namespace orvalen::core
