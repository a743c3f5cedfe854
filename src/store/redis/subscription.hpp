#pragma once
// Subscriptions that outlive lost connections. Internal to the client.

#include <memory>
#include <string>

#include "store/redis/connection.hpp"

namespace orvalen::redis {

// Starts a reader thread that holds one connection of its own subscribed to
// channel, reconnecting and subscribing again whenever that connection is
// lost, and buffers the messages for Subscription::next().
std::unique_ptr<Subscription> start_subscription(ConnectSpec spec, std::string channel);

}  // namespace orvalen::redis
