// Event bridge: the shell dispatches `ruk:event` with the event's name and its
// payload as JSON text, handed over as data and never as script text.

const DOM_EVENT = 'ruk:event';

function parsePayload(text) {
  if (typeof text !== 'string') return text ?? null;
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// Subscribes `callback` to the shell event `name`; resolves with the function
// that ends the subscription.
export async function listen(name, callback) {
  const onEvent = (domEvent) => {
    const detail = domEvent?.detail;
    if (!detail || detail.event !== name) return;
    callback({ event: name, payload: parsePayload(detail.payload) });
  };
  window.addEventListener(DOM_EVENT, onEvent);
  return () => window.removeEventListener(DOM_EVENT, onEvent);
}
