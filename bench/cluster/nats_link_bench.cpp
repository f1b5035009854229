// Two TNatsLink in one process, through a throw-away nats-server on
// loopback: request round trips (one at a time and pipelined), publish
// ping-pong and one-way publishes, each decoded as a routed message on
// arrival. Every phase is bounded by its count and by --seconds; what did
// not arrive is counted and printed, not waited for.
#include <CLI/CLI.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "server/cluster/u_nats_link.h"
#include "server/cluster/u_route_wire.h"
#include "tests/support/nats_test_server.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

struct TSink : TNatsLinkEvents {
  uint64_t Messages = 0;
  uint64_t Undecodable = 0;
  bool Up = false;
  std::function<void()> OnEach;
  void OnNatsMessage(TNatsSubject, std::string_view payload) override {
    TRouteRequest req;
    if (ReadRouteRequest(payload, req) != TRouteWireError::kOk) ++Undecodable;
    ++Messages;
    if (OnEach) OnEach();
  }
  void OnNatsState(bool up) override { Up = up; }
};

std::string SampleMessage() {
  TRouteRequest r;
  r.Env = {TRouteKind::kMessage, 1, 1, 1};
  TCommonMsg m;
  m.Sender = "sender000123";
  m.Recipient = "recipient004567";
  m.MsgId = 42;
  m.MsgType = 1;
  m.Data = std::string(60, 'x');  // a short chat line
  m.AckRequested = true;
  r.Payload = m;
  std::string out;
  AppendRouteRequest(out, r);
  return out;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Round trips and one-way rates between two NATS links in one process (loopback)"};
  uint64_t round_trips = 20000;
  uint64_t requests = 200000;
  uint64_t window = 1000;
  uint64_t messages = 1000000;
  double seconds = 10;
  TNatsLinkOptions options;
  app.add_option("--round-trips", round_trips, "sequential requests and ping-pongs")->capture_default_str();
  app.add_option("--requests", requests, "pipelined requests")->capture_default_str();
  app.add_option("--window", window, "pipelined requests in flight")->capture_default_str();
  app.add_option("--messages", messages, "one-way publishes")->capture_default_str();
  app.add_option("--seconds", seconds, "upper bound of each phase")->capture_default_str();
  bool gathered = false;
  app.add_flag("--gathered", gathered, "let the library's flusher gather publishes (SendAsap off)");
  CLI11_PARSE(app, argc, argv);
  options.SendAsap = !gathered;

  test::TNatsTestServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "nats-server: %s\n", server.problem().c_str());
    return 1;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  TSink sa, sb;
  TNatsLink a(io, server.Url(), 1, sa, options);
  TNatsLink b(io, server.Url(), 2, sb, options);
  a.Start();
  b.Start();
  const auto bound = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto run_until = [&](const std::function<bool()>& done) {
    const auto end = Clock::now() + bound;
    while (!done() && Clock::now() < end) io.run_for(std::chrono::milliseconds(5));
    return done();
  };
  // A phase cut short by its time bound leaves requests whose callbacks
  // refer to it: they end (at the latest by their timeout) before it goes.
  auto settle = [&] {
    while (a.pending_requests() > 0) io.run_for(std::chrono::milliseconds(5));
  };
  if (!run_until([&] { return sa.Up && sb.Up; })) {
    std::fprintf(stderr, "links did not come up\n");
    return 1;
  }
  const std::string payload = SampleMessage();
  std::printf("payload %zu bytes; one io thread for both links, nats-server on loopback\n",
              payload.size());

  // b's subscription is at the broker, and everything a sent b before
  // has arrived, once a request of a to b comes back delivered.
  auto reach = [&] {
    bool reached = false;
    for (int i = 0; i < 100 && !reached; ++i) {
      bool done = false;
      a.Request(2, payload, [&](TNatsOutcome o) {
        done = true;
        reached = o == TNatsOutcome::kDelivered;
      });
      run_until([&] { return done; });
    }
    return reached;
  };
  reach();

  // 1. Request and answer, one at a time.
  {
    uint64_t done = 0, failed = 0, limit = round_trips;
    std::function<void()> next = [&] {
      if (done + failed >= limit) return;
      if (a.Request(2, payload, [&](TNatsOutcome o) {
            (o == TNatsOutcome::kDelivered ? done : failed)++;
            next();
          }) != TNatsResult::kOk) {
        ++failed;
      }
    };
    const auto t0 = Clock::now();
    next();
    run_until([&] { return done + failed >= limit; });
    const double s = Seconds(t0);
    limit = 0;  // cut short: no more
    const uint64_t counted = done;
    settle();
    done = counted;
    std::printf("request round trips, one at a time: %llu in %.2f s = %.0f/s (%llu not delivered)\n",
                static_cast<unsigned long long>(done), s, done / s, static_cast<unsigned long long>(failed));
  }

  // 2. Requests with `window` in flight.
  {
    uint64_t sent = 0, done = 0, failed = 0, limit = requests;
    std::function<void()> fill = [&] {
      while (sent < limit && sent - done - failed < window) {
        ++sent;
        if (a.Request(2, payload, [&](TNatsOutcome o) {
              (o == TNatsOutcome::kDelivered ? done : failed)++;
              fill();
            }) != TNatsResult::kOk) {
          ++failed;
        }
      }
    };
    const auto t0 = Clock::now();
    fill();
    run_until([&] { return done + failed >= limit; });
    const double s = Seconds(t0);
    limit = 0;
    const uint64_t counted = done;
    settle();
    done = counted;
    std::printf("requests, %llu in flight: %llu delivered in %.2f s = %.0f/s (%llu not delivered, %llu unanswered)\n",
                static_cast<unsigned long long>(window), static_cast<unsigned long long>(done), s,
                done / s, static_cast<unsigned long long>(failed),
                static_cast<unsigned long long>(sent - done - failed));
  }

  // 3. Ping-pong over plain publishes: b answers each message to a.
  {
    uint64_t pongs = 0;
    // Each side answers what it gets; a stops after the count.
    sb.OnEach = [&] { b.Publish(1, payload); };
    sa.OnEach = [&] {
      if (++pongs < round_trips) a.Publish(2, payload);
    };
    const auto t0 = Clock::now();
    a.Publish(2, payload);
    run_until([&] { return pongs >= round_trips; });
    const double s = Seconds(t0);
    const uint64_t counted = pongs;
    pongs = round_trips;  // what still arrives is not answered
    std::printf("publish ping-pong round trips: %llu in %.2f s = %.0f/s\n",
                static_cast<unsigned long long>(counted), s, counted / s);
    sa.OnEach = nullptr;
    sb.OnEach = nullptr;
  }

  reach();
  // 4. One-way: a publishes, b decodes; the io thread takes its turns
  // between bursts as a busy node would.
  {
    const uint64_t before = sb.Messages;
    uint64_t refused = 0;
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < messages; ++i) {
      if (a.Publish(2, payload) != TNatsResult::kOk) ++refused;
      if (i % 256 == 255) io.poll();
      if (i % 65536 == 0 && Clock::now() - t0 > bound) {
        messages = i + 1;
        break;
      }
    }
    const double send_s = Seconds(t0);
    run_until([&] { return sb.Messages - before + refused >= messages; });
    const double s = Seconds(t0);
    const uint64_t got = sb.Messages - before;
    std::printf("one-way publishes: %llu sent in %.2f s (%.0f/s), %llu received in %.2f s = %.0f/s; "
                "%llu refused, %llu lost, %llu dropped by the library, %llu undecodable\n",
                static_cast<unsigned long long>(messages), send_s, messages / send_s,
                static_cast<unsigned long long>(got), s, got / s,
                static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(messages - refused - got),
                static_cast<unsigned long long>(b.counters().Dropped),
                static_cast<unsigned long long>(sb.Undecodable));
  }

  a.Stop();
  b.Stop();
  return 0;
}
