#pragma once
// The work behind the two periodic jobs and the listeners: the lifecycle
// step for queued and stored websites, the hourly Early Hints refresh, and
// the nginx output on update, delete and maintenance messages. Handlers keep
// nothing between calls; everything lives in the store.

#include <string>

#include "store/application.hpp"

namespace orvalen::core {

// One item of "website_queue": load the website, run one lifecycle step,
// save it when it changed (a failed save ends the process with status 1) and
// tell its webhook.
void processQueuedWebsite(const Application& app, const std::string& domain);

// Runs one lifecycle step for every stored website, saving the changed ones
// and telling their webhooks. Records that can't be read are logged and
// passed over.
void applyWebsitesConfigCronJob(const Application& app);

// Collects the Early Hints links of every online website that wants them
// again; saves and announces a changed list.
void refreshEarlyHintsCronJob(const Application& app);

// A message on "website_updated_events": writes the website's files and
// reloads nginx.
void handleWebsiteUpdatedEvent(const Application& app, const std::string& domain);

// A message on "website_deleted_events": deletes the website's site file and
// reloads nginx when that worked.
void handleWebsiteDeletedEvent(const Application& app, const std::string& domain);

// A message on "maintainance_reload" (its text is not read): writes the files
// of every stored website, then reloads nginx once.
void handleMaintenanceReload(const Application& app, const std::string& message);

}  // namespace orvalen::core
