/* global __RUK_UPDATE_HOST__ */
// The configuration's default update address. Its host is the build's
// (RUK_UPDATE_HOST), the same one the server is built with.
const host =
  typeof __RUK_UPDATE_HOST__ === 'string' && __RUK_UPDATE_HOST__ !== ''
    ? __RUK_UPDATE_HOST__
    : 'updates.ruk-photo.invalid';

export const DEFAULT_UPDATE_URL = `https://${host}/updater/photo-server/latest.json`;
