#include "common/exit.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace talvern {

namespace {

struct State {
  std::vector<ExitHandler> handlers;
  std::size_t next = 0;  // next handler to run once exiting has begun
};
State& st() {
  static State s;
  return s;
}

}  // namespace

void exit_handler(ExitHandler handler) {
  if (handler) st().handlers.push_back(handler);
}

void talvern_exit(int code) {
  State& s = st();
  // The position is kept in the state: a handler that itself ends the
  // program (out of memory, say) resumes the list instead of looping.
  while (s.next < s.handlers.size()) {
    ExitHandler h = s.handlers[s.next++];
    h(code);
  }
  std::fflush(nullptr);
  std::exit(code);
}

void exit_reset_state() { st() = State{}; }

}  // namespace talvern
