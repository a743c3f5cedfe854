#pragma once
// One step of a website's lifecycle: "new" -> "setup" -> "ready" -> "online",
// and the removal of a website marked "deleted". The step never saves the
// record; its caller saves it when told to, and every save queues the domain
// for the next step.

#include <string>
#include <string_view>
#include <vector>

#include "store/application.hpp"
#include "store/website.hpp"

namespace orvalen::core {

inline constexpr std::string_view kWebsiteUpdatedEvents = "website_updated_events";
inline constexpr std::string_view kWebsiteDeletedEvents = "website_deleted_events";
inline constexpr std::string_view kCertificateQueue = "certificate_queue";

// What a step asks of its caller. A step that asks for no save changed
// nothing in the record that would need saving.
struct StepResult {
  // The record moved on to its next state: save it.
  bool save = false;
  // The website went online: once the save has returned (written, or
  // dropped because the store already holds a newer version), publish its
  // domain on "website_updated_events". Publishing after the save, rather
  // than inside the step, lets every node render the version that went
  // online instead of the one stored before it. Only set together with save.
  bool publish_after_save = false;

  bool operator==(const StepResult&) const = default;
};

// The host names whose addresses must all belong to cluster members: the
// domain, then each non-empty subdomain entry joined to it with ".", in
// stored order, as written (no case folding, trimming or de-duplication).
std::vector<std::string> website_host_names(const Website& ws);

// Runs one step on ws, changing it in place when the step succeeds, and sets
// or clears the website's error text for the panel. A failed membership
// query ends the process with status 1.
StepResult updateWebsiteStatus(const Application& app, Website& ws);

}  // namespace orvalen::core
