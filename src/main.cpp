#include <thread>

#include "base/gofmt.hpp"
#include "base/log.hpp"
#include "store/application.hpp"
#include "store/localdb.hpp"

// Start-up, strictly in this order. The process has no orderly shutdown: it
// runs until it is killed or a fatal condition ends it.
int main() {
  // The one handle shared by every job, listener and handler. Its client is
  // proven with PING first; the process ends with status 2 when Redis can't
  // be reached.
  const orvalen::Application app(orvalen::DBWithContext());

  // Then: this node's entry in the cluster's member sets, the scheduler with
  // its two periodic jobs, one immediate apply run, and the four channel
  // listeners and the queue worker, each on a thread of its own.

  orvalen::log::printf("Kestrix Orvalen Controller is running{}", orvalen::gofmt::kEllipsis);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
