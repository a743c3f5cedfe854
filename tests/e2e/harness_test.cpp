// The harness itself: what the nodes resolve, and a node that starts.

#include "harness.hpp"

#include <gtest/gtest.h>

using namespace orvalen::e2e;

TEST(E2EHarness, NodesResolveWebsiteNamesThroughTheTestsHostsFile) {
  orvalen::testing::TempDir dir;
  const std::string hosts = dir.str() + "/hosts";
  orvalen::testing::write_file(hosts, "127.0.0.1 site1.e2e.test\n");
  // getent asks the system's resolver (nsswitch: files, then DNS) as the
  // controller's address look-up does.
  EXPECT_EQ(run_with_hosts(hosts, {"getent", "ahostsv4", "site1.e2e.test"}).substr(0, 9), "127.0.0.1");
  EXPECT_EQ(orvalen::testing::read_file("/etc/hosts").find("site1.e2e.test"), std::string::npos)
      << "the host's own file is untouched";
}

TEST(E2EHarness, ANodeStartsAgainstThePeers) {
  Peers peers;
  Node node(peers, "n1");
  node.start();
  ASSERT_TRUE(node.wait_for(kRunning)) << node.log();
  EXPECT_TRUE(node.running());
}
