// The floor of the unlock-latency benchmark: the least any controller with a 50 ms gathering window
// does between an unlock command and its frame — a blocking broker client that, on each message, sleeps
// out the window on an absolute timer and writes the unlock frame to the module, with no tasks, queues
// or logging. The daemon's latency over this floor is the daemon's own; this floor over the bare round
// trip is the price of the window's timer and the module's extra hop.
//   bench-unlock-forwarder MODULE_PORT BROKER_PORT TOPIC WINDOW_MS   (runs until SIGINT or SIGTERM)

#include <mosquitto.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/protocol.hpp"
#include "reference_exchange.hpp"

namespace {

struct Forwarder {
  int module = -1;
  long window_ns = 0;
  tavrin::protocol::Frame frame;
};

bool subscribed = false;
void on_subscribe(mosquitto*, void*, int, int, const int*) { subscribed = true; }

void on_message(mosquitto*, void* obj, const mosquitto_message*) {
  auto* f = static_cast<Forwarder*>(obj);
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_nsec += f->window_ns;
  while (at.tv_nsec >= 1'000'000'000L) {
    at.tv_nsec -= 1'000'000'000L;
    ++at.tv_sec;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  (void)::send(f->module, f->frame.data(), f->frame.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench-unlock-forwarder MODULE_PORT BROKER_PORT TOPIC WINDOW_MS\n");
    return 2;
  }
  tavrin::bench::stop_on_signals();
  using tavrin::bench::stop;

  Forwarder forwarder;
  forwarder.module = tavrin::bench::connect_module(std::atoi(argv[1]));
  if (forwarder.module < 0) {
    std::perror("connect");
    return 1;
  }
  forwarder.window_ns = std::atol(argv[4]) * 1'000'000L;
  forwarder.frame = tavrin::protocol::build_unlock_frame(tavrin::protocol::BoardProtocol::ncu16l, 0, 1);

  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(nullptr, true, &forwarder);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_subscribe_callback_set(client, on_subscribe);
  if (mosquitto_connect(client, "127.0.0.1", std::atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(client, nullptr, argv[3], 0) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot reach the broker\n");
    return 1;
  }
  while (!stop && !subscribed) {
    if (mosquitto_loop(client, 200, 1) != MOSQ_ERR_SUCCESS) return 1;
  }
  std::printf("forwarding\n");
  std::fflush(stdout);
  while (!stop) {
    if (mosquitto_loop(client, 200, 1) != MOSQ_ERR_SUCCESS && !stop) {
      if (mosquitto_reconnect(client) != MOSQ_ERR_SUCCESS) break;
    }
  }
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  ::close(forwarder.module);
  return 0;
}
