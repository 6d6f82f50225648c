// The hold that keeps the shared recogniser in one region while a
// recognition reads its plates with it (see SharedOcrReading in app.hpp).
// Holds are granted in the order they are asked for: readings run side by
// side, a switch waits for the readings before it and goes before those after
// it, so neither a flood of recognitions nor one of switches holds the other
// off.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "processing.hpp"

namespace kanpr::server_app {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t next_ticket = 0, serving = 0;
  long readers = 0;
  bool switching = false;
};

Gate& gate() {
  static Gate* g = new Gate();  // never destroyed: worker threads may outlive module teardown
  return *g;
}

// Waits, with the GIL released, for the caller's turn in line, for no switch
// to be under way and, for a switch (`alone`), for the readings to end;
// `take` then records the hold and the next in line gets its turn.
template <typename Take>
void wait_turn(bool alone, Take take) {
  Gate& g = gate();
  nb::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(g.mutex);
  const std::uint64_t ticket = g.next_ticket++;
  g.changed.wait(lock,
                 [&] { return g.serving == ticket && !g.switching && (!alone || g.readers == 0); });
  take(g);
  ++g.serving;
  g.changed.notify_all();
}

}  // namespace

SharedOcrReading::SharedOcrReading() {
  wait_turn(false, [](Gate& g) { ++g.readers; });
}

void SharedOcrReading::release() {
  if (!held_) return;
  held_ = false;
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (--g.readers == 0) g.changed.notify_all();
}

SharedOcrSwitch::SharedOcrSwitch() {
  wait_turn(true, [](Gate& g) { g.switching = true; });
}

SharedOcrSwitch::~SharedOcrSwitch() {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.switching = false;
  g.changed.notify_all();
}

}  // namespace kanpr::server_app
