// A request deadline that does not run while a person is being asked: pausing clears the
// timer, re-arming starts a fresh one of the full length, closing ends it for good.
export function inputWaitDeadline(timeout, expire, timers = { setTimer: setTimeout, clearTimer: clearTimeout }) {
  const state = { timer: null, closed: false, paused: false };
  const arm = () => {
    if (timeout > 0) {
      state.timer = timers.setTimer(() => {
        state.timer = null;
        if (state.closed) return;
        state.closed = true;
        expire();
      }, timeout);
    }
  };
  const clear = () => {
    if (state.timer !== null) timers.clearTimer(state.timer);
    state.timer = null;
  };
  arm();
  return {
    pause(waiting) {
      if (state.closed) return;
      clear();
      state.paused = waiting === true;
      if (!state.paused) arm();
    },
    close() {
      state.closed = true;
      clear();
    },
  };
}
