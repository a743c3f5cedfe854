// The handlers of the channels, against a real Redis server, files under a
// temporary root and a stand-in sudo.

#include "core/handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core_harness.hpp"

using namespace orvalen;
using namespace orvalen::core;
using namespace orvalen::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Lines = std::vector<std::string>;

namespace {

const std::string kReload = "/usr/bin/systemctl reload nginx.service";

// A website whose files the site template can render.
Website shop(std::string name, std::string state) {
  Website ws;
  ws.Name = std::move(name);
  ws.Upstreams = std::vector<std::string>{"192.0.2.10:8080"};
  ws.KXnodes = std::vector<std::string>{"kx1.example"};
  ws.Status = "online";
  ws.IntState = std::move(state);
  ws.Version = 3;
  return ws;
}

class Handlers : public CoreTest {};

TEST_F(Handlers, UpdateEventWritesTheFilesAndReloads) {
  Website ws = shop("shop.example", "online");
  ws.Certificate = test_certificate();
  store(ws);
  LogCapture log;
  handleWebsiteUpdatedEvent(app_, "shop.example");
  EXPECT_THAT(
      log.messages(),
      ElementsAre("Processing website update event for shop.example", "Configuration file for shop.example was created",
                  "Nginx configuration reloaded", "Website update event for shop.example completed"));
  EXPECT_NE(read_file(env().site_file("shop.example")).find("shop.example"), std::string::npos);
  EXPECT_EQ(env().sudo_calls(), std::vector<std::string>{kReload});

  log.clear();
  handleWebsiteUpdatedEvent(app_, "missing.example");
  EXPECT_THAT(log.messages(), ElementsAre("Processing website update event for missing.example",
                                          "Can't update website missing.example configuration, redis: nil"));
  EXPECT_EQ(env().sudo_calls().size(), 1u);
}

TEST_F(Handlers, DeleteEventRemovesTheSiteFileAndReloadsOnlyThen) {
  LogCapture log;
  handleWebsiteDeletedEvent(app_, "shop.example");
  EXPECT_THAT(log.messages(), ElementsAre("Processing website delete event for shop.example",
                                          "configuration file for shop.example is not found",
                                          "Website delete event for shop.example completed"));
  EXPECT_TRUE(env().sudo_calls().empty());

  write_file(env().site_file("shop.example"), "server {}\n");
  log.clear();
  handleWebsiteDeletedEvent(app_, "shop.example");
  EXPECT_THAT(
      log.messages(),
      ElementsAre("Processing website delete event for shop.example", "Configuration file for shop.example was deleted",
                  "Nginx configuration reloaded", "Website delete event for shop.example completed"));
  EXPECT_FALSE(std::filesystem::exists(env().site_file("shop.example")));
  EXPECT_EQ(env().sudo_calls(), std::vector<std::string>{kReload});
}

TEST_F(Handlers, MaintenanceReloadWritesEveryWebsiteThenReloadsOnce) {
  const char* const names[] = {"a.example", "b.example", "c.example", "d.example"};
  const char* const states[] = {"new", "setup", "online", "deleted"};
  for (int i = 0; i < 4; ++i) store(shop(names[i], states[i]));
  ASSERT_TRUE(app_.SetDatabaseValue("ic:domain:broken.example", "[]"));
  LogCapture log;
  handleMaintenanceReload(app_, "any text");
  Lines lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Nginx configuration reloaded");
  lines.pop_back();
  std::erase_if(
      lines, [](const std::string& l) { return l.starts_with("Skipping website record ic:domain:broken.example, "); });
  EXPECT_THAT(lines, UnorderedElementsAre("Configuration file for a.example was created",
                                          "Configuration file for b.example was created",
                                          "Configuration file for c.example was created",
                                          "Configuration file for d.example was created"));
  for (const char* name : names) EXPECT_TRUE(std::filesystem::exists(env().site_file(name))) << name;
  EXPECT_EQ(env().sudo_calls(), std::vector<std::string>{kReload});
}

}  // namespace
