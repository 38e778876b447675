// A stand-in for the native shell's script-message handler: the page's real
// bridge modules talk to it exactly as they talk to WebKitGTK.
//
// Each command answers from a handler set with `on(name, fn)`; `fn(args)` may
// return a value (sent back as JSON text), throw (the rejection), or return a
// promise. `hold(name)` makes the next calls of a command wait until released.
export function installFakeBridge() {
  const handlers = new Map();
  const calls = [];
  const held = new Map();

  async function answer(command, args) {
    if (held.has(command)) {
      await new Promise((resolve) => held.get(command).push(resolve));
    }
    const handler = handlers.get(command);
    if (!handler) throw new Error(`Command ${command} not found`);
    const value = await handler(args);
    return JSON.stringify(value === undefined ? null : value);
  }

  const ruk = {
    postMessage(text) {
      const message = JSON.parse(text);
      if (message.window) return Promise.resolve('null');
      calls.push({ command: message.command, args: message.args });
      return answer(message.command, message.args);
    },
  };
  window.webkit = { messageHandlers: { ruk } };

  return {
    calls,
    on(command, handler) {
      handlers.set(command, typeof handler === 'function' ? handler : () => handler);
      return this;
    },
    // Answers with the failure text the way WebKit rejects: as an Error.
    fail(command, text) {
      handlers.set(command, () => {
        throw new Error(text);
      });
      return this;
    },
    hold(command) {
      if (!held.has(command)) held.set(command, []);
    },
    release(command) {
      const waiting = held.get(command) ?? [];
      held.delete(command);
      for (const resolve of waiting) resolve();
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
    count(command) {
      return calls.filter((c) => c.command === command).length;
    },
    reset() {
      calls.length = 0;
    },
    uninstall() {
      delete window.webkit;
    },
  };
}

// Sends a native event the way the shell does: a CustomEvent whose payload is JSON text.
export function sendShellEvent(event, payload) {
  window.dispatchEvent(
    new CustomEvent('ruk:event', {
      detail: { event, payload: payload === undefined ? undefined : JSON.stringify(payload) },
    }),
  );
}

// A toast that records what it was asked to show.
export function recordingToast() {
  const shown = [];
  return {
    shown,
    success: (text) => shown.push(['success', text]),
    warning: (text) => shown.push(['warning', text]),
    error: (text) => shown.push(['error', text]),
    of: (kind) => shown.filter(([k]) => k === kind).map(([, t]) => t),
    clear: () => (shown.length = 0),
  };
}

// Lets every pending promise callback run (fake timers do not drive them).
export async function settle() {
  for (let i = 0; i < 100; i += 1) await Promise.resolve();
}
