// A repeating timer for the page's status reads. A tick is skipped while the
// call of the previous tick has not answered, so a slow server never gets a
// pile of overlapping calls (and the page no pile of error toasts).
export function createPoll(intervalMs) {
  let run = null;

  function tick(current) {
    if (current.pending || run !== current) return;
    current.pending = true;
    let call;
    try {
      call = Promise.resolve(current.task());
    } catch {
      call = Promise.resolve();
    }
    call
      .catch(() => {})
      .finally(() => {
        current.pending = false;
      });
  }

  return {
    get running() {
      return run !== null;
    },
    // Runs `task` every interval, and at once unless `atOnce` is false; a
    // running poll is left as it is, so a poll is never started twice.
    start(task, { atOnce = true } = {}) {
      if (run !== null) return;
      const current = { task, pending: false, handle: null };
      run = current;
      current.handle = setInterval(() => tick(current), intervalMs);
      if (atOnce) tick(current);
    },
    stop() {
      if (run === null) return;
      clearInterval(run.handle);
      run = null;
    },
  };
}
