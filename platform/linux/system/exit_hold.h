#pragma once

#include <functional>
#include <thread>

namespace KELVORAN_Timestamp {

// A step that runs when the process is ended by exit() while the agent still runs, before exit()
// goes on: Qt's xcb plugin calls exit(1) on the GUI thread when its connection to the X server
// breaks (a display manager that stops X as soon as the session manager has gone), with the
// agent's other threads running and an end-of-work stamp possibly under way.
//
// From construction until destruction, exit() called on the thread that constructed the object
// runs `hold` there first; exit() on any other thread, or after destruction (main returning
// included), runs nothing of it. The first object of the process registers the one exit handler
// (std::atexit): exit()'s handlers registered before that run after `hold`, those registered
// later run before it, so construct the first one once the libraries whose handlers the agent's
// threads depend on (libcurl's TLS library) are set up. At most one object at a time (a second
// one aborts). Construct and destroy on one thread.
class ExitHold final {
 public:
  explicit ExitHold(std::function<void()> hold);
  ~ExitHold();
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;

 private:
  static void processExits();

  std::function<void()> hold;
  std::thread::id owner;
};

}  // namespace KELVORAN_Timestamp
