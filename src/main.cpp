#include "base/gofmt.hpp"
#include "base/log.hpp"

#include <thread>

int main() {
  orvalen::log::printf("Kestrix Orvalen Controller is running{}", orvalen::gofmt::kEllipsis);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
