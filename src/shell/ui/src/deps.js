// What the page's components reach the outside world through. Tests provide
// their own under the same key.
import { errorText, invoke } from './bridge/core.js';
import { listen } from './bridge/event.js';
import { DEFAULT_UPDATE_URL } from './logic/updateAddress.js';
import { toast } from './logic/toast.js';

export const DEPS_KEY = Symbol('ruk-page-deps');

export const pageDeps = { invoke, listen, errorText, toast, defaultUpdateUrl: DEFAULT_UPDATE_URL };
