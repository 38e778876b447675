// A repeating timer for the page's status reads. A tick is skipped while the
// call of the previous tick has not answered, so a slow server never gets a
// pile of overlapping calls (and the page no pile of error toasts).
//
// While the page is hidden (its window closed to the tray, or never shown)
// a poll rests: nobody sees what it reads, and a page that polls on keeps the
// browser engine's processes busy all day beside the studio's photo tools.
// Shown again, it reads at once and goes on at its interval. A poll that
// carries out an operator's pending request rather than reading runs on
// hidden (`whileHidden`).

function pageHidden() {
  return globalThis.document?.visibilityState === 'hidden';
}

export function createPoll(intervalMs, { whileHidden = false } = {}) {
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

  function arm(current) {
    current.handle = setInterval(() => tick(current), intervalMs);
  }

  function disarm(current) {
    clearInterval(current.handle);
    current.handle = null;
  }

  function onVisibilityChange() {
    const current = run;
    if (current === null) return;
    if (pageHidden()) {
      if (current.handle !== null) disarm(current);
    } else if (current.handle === null) {
      arm(current);
      tick(current);
    }
  }

  return {
    get running() {
      return run !== null;
    },
    // Runs `task` every interval, and at once unless `atOnce` is false; a
    // running poll is left as it is, so a poll is never started twice. On a
    // hidden page the first run waits for the page to be shown.
    start(task, { atOnce = true } = {}) {
      if (run !== null) return;
      const current = { task, pending: false, handle: null };
      run = current;
      if (!whileHidden) {
        globalThis.document?.addEventListener('visibilitychange', onVisibilityChange);
        if (pageHidden()) return;
      }
      arm(current);
      if (atOnce) tick(current);
    },
    stop() {
      if (run === null) return;
      disarm(run);
      if (!whileHidden) {
        globalThis.document?.removeEventListener('visibilitychange', onVisibilityChange);
      }
      run = null;
    },
  };
}
