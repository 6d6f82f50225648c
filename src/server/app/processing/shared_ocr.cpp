// The hold that keeps the shared recogniser in one region while a
// recognition reads its plates with it (see SharedOcrReading in app.hpp).
// Holds are granted in the order they are asked for: readings run side by
// side, a switch waits for the readings before it and goes before those after
// it, so neither a flood of recognitions nor one of switches holds the other
// off. A reading waits on its worker thread; a switch waits on the event loop,
// so switches in line hold no thread that other routes need.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "processing.hpp"

namespace kanpr::server_app {

// One hold asked for. A switch keeps the loop it waits on and the future that
// tells it its turn until it is told; the gate touches neither without the GIL.
struct SharedOcrWaiter {
  enum class Stage { kWaiting, kHeld, kDone };
  explicit SharedOcrWaiter(bool alone) : alone(alone) {}
  const bool alone;  // a switch
  Stage stage = Stage::kWaiting;
  nb::object loop, turn;
};

namespace {

using Waiter = std::shared_ptr<SharedOcrWaiter>;
using Stage = SharedOcrWaiter::Stage;

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Waiter> line;
  long readers = 0;
  bool switching = false;

  // Grants holds from the head of the line: readings side by side, a switch
  // once the readings before it have ended. Answers the switch granted, whose
  // loop must be told once the mutex is let go.
  Waiter admit() {
    Waiter told;
    bool granted = false;
    while (!line.empty() && !switching) {
      Waiter head = line.front();
      if (head->alone) {
        if (readers > 0) break;
        switching = true;
        told = head;
      } else {
        ++readers;
      }
      head->stage = Stage::kHeld;
      line.pop_front();
      granted = true;
    }
    if (granted) changed.notify_all();
    return told;
  }
};

Gate& gate() {
  static Gate* g = new Gate();  // never destroyed: worker threads may outlive module teardown
  return *g;
}

void end(const Waiter& w);

// Resolves the switch's future on its loop; a future already cancelled is
// left alone (the route's clean-up ends the switch).
void tell(const Waiter& w) {
  if (!w) return;
  nb::object loop = std::move(w->loop), turn = std::move(w->turn);
  nb::object resolve = nb::cpp_function([turn] {
    if (!nb::cast<bool>(turn.attr("done")())) turn.attr("set_result")(nb::none());
  });
  try {
    loop.attr("call_soon_threadsafe")(resolve);
  } catch (nb::python_error& e) {
    // A loop that takes nothing more (closed) never runs the switch: it ends here.
    end(w);
    if (!is_ordinary_error(e)) throw;
  }
}

// Ends a switch: the hold when it was granted, its place in line when not.
// Ending it again does nothing.
void end(const Waiter& w) {
  Gate& g = gate();
  Waiter told;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    const Stage stage = w->stage;
    w->stage = Stage::kDone;
    if (stage == Stage::kHeld) {
      g.switching = false;
    } else if (stage == Stage::kWaiting) {
      // Given up in line: the holds behind it need not wait for its turn.
      g.line.erase(std::find(g.line.begin(), g.line.end(), w));
    }
    if (stage != Stage::kDone) told = g.admit();
  }
  tell(told);
}

}  // namespace

SharedOcrReading::SharedOcrReading(bool take) {
  if (!take) return;
  held_ = true;
  Gate& g = gate();
  nb::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(g.mutex);
  if (g.line.empty() && !g.switching) {
    ++g.readers;
    return;
  }
  auto me = std::make_shared<SharedOcrWaiter>(false);
  g.line.push_back(me);
  g.changed.wait(lock, [&] { return me->stage == Stage::kHeld; });
}

void SharedOcrReading::release() {
  if (!held_) return;
  held_ = false;
  Gate& g = gate();
  Waiter told;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (--g.readers == 0) told = g.admit();
  }
  tell(told);
}

SharedOcrSwitch::SharedOcrSwitch() : waiter_(std::make_shared<SharedOcrWaiter>(true)) {
  waiter_->loop = import("asyncio").attr("get_running_loop")();
  waiter_->turn = turn_ = waiter_->loop.attr("create_future")();
  Gate& g = gate();
  Waiter told;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.line.push_back(waiter_);
    told = g.admit();
  }
  tell(told);
}

void SharedOcrSwitch::release() { end(waiter_); }

}  // namespace kanpr::server_app
