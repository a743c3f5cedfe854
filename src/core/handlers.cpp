#include "core/handlers.hpp"

#include "base/log.hpp"
#include "site/site_files.hpp"
#include "site/system_commands.hpp"

namespace orvalen::core {
namespace {

constexpr auto kSkipUnreadable = Application::WalkMode::SkipUnreadable;

}  // namespace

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
