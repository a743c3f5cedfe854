#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/fatal.hpp"
#include "base/gofmt.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/handlers.hpp"
#include "core/scheduler.hpp"
#include "site/system_commands.hpp"
#include "store/application.hpp"
#include "store/localdb.hpp"

// Start-up, strictly in this order. The process has no orderly shutdown: it
// runs until it is killed or a fatal condition ends it.
int main() {
  using namespace orvalen;
  using Handler = std::function<void(const std::string&)>;

  // The one handle shared by every job, listener and handler. Its client is
  // proven with PING first; the process ends with status 2 when Redis can't
  // be reached. It lives as long as main, which never returns.
  const Application app(DBWithContext());

  // This node's public addresses in the cluster's member sets, before any
  // job or listener runs.
  if (const auto registered = app.SelfRegisterClusterMember(); !registered) {
    log::printf("Can't register the cluster member, {}", registered.error().text());
    exit_now(1);
  }

  // The periodic jobs, each behind its run guard.
  const core::Job applyWebsitesConfigCronJob = [&app] { core::applyWebsitesConfigCronJob(app); };
  const core::Job refreshEarlyHintsCronJob = [&app] { core::refreshEarlyHintsCronJob(app); };
  core::Scheduler scheduler({.wrapper = core::skip_if_still_running()});
  (void)scheduler.add("@every 1m", applyWebsitesConfigCronJob);  // a valid text
  // The refresh interval can be set (tests shorten it); a text the scheduler
  // refuses ends the process before any work starts.
  const std::string& refresh = settings().early_hints_refresh;
  if (const Result<void> added = scheduler.add(refresh, refreshEarlyHintsCronJob); !added) {
    log::printf("EARLY_HINTS_REFRESH: {}", added.error().text());
    exit_now(2);
  }
  scheduler.start();

  // One apply run at once, outside the run guard.
  std::thread(applyWebsitesConfigCronJob).detach();

  // The four channel listeners and the queue worker, each on a thread of its
  // own, handling one message at a time.
  const auto listen = [&app](std::string_view channel, Handler handler) {
    std::thread([&app, channel, handler = std::move(handler)] { app.Subscribe(channel, handler); }).detach();
  };
  listen("website_updated_events", [&app](const std::string& domain) { core::handleWebsiteUpdatedEvent(app, domain); });
  listen("website_deleted_events", [&app](const std::string& domain) { core::handleWebsiteDeletedEvent(app, domain); });
  listen("settings_set_password", [](const std::string& password) { site::handleSetPassword(password); });
  listen("maintainance_reload", [&app](const std::string& message) { core::handleMaintenanceReload(app, message); });
  std::thread([&app] {
    app.QueueSubscribe("website_queue", [&app](const std::string& domain) { core::processQueuedWebsite(app, domain); });
  }).detach();

  log::printf("Kestrix Orvalen Controller is running{}", gofmt::kEllipsis);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
