// Command bridge of the settings page. The native shell answers every call
// with the command's compact JSON as a string (an object reply would lose the
// key order the page sends back in `save_photo_server_config`), or rejects
// with the command's message text.

function handler() {
  const h = globalThis.window?.webkit?.messageHandlers?.ruk;
  if (!h || typeof h.postMessage !== 'function') {
    throw new Error('ruk bridge unavailable');
  }
  return h;
}

function parseReply(reply) {
  if (reply === undefined || reply === null || reply === '') return null;
  return typeof reply === 'string' ? JSON.parse(reply) : reply;
}

// Calls one settings command with its argument object (none sends `{}`).
export async function invoke(command, args) {
  const message = JSON.stringify({ command, args: args ?? {} });
  return parseReply(await handler().postMessage(message));
}

// The text to show for a failed call: commands fail with their own message,
// which the page shows unchanged; WebKit may hand it over as an Error.
export function errorText(failure) {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') {
    return failure.message;
  }
  return String(failure);
}
