#pragma once
// The work behind the listeners: the nginx output on update, delete and
// maintenance messages. Handlers keep nothing between calls; everything
// lives in the store.

#include <string>

#include "store/application.hpp"

namespace orvalen::core {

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
