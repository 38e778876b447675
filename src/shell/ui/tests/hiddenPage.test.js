// The whole page while its window is closed to the tray: no status read runs,
// and showing the window reads everything it shows at once.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import App from '../src/App.vue';
import { installFakeBridge, settle } from './support/fakeBridge.js';
import { backupStatus, serverConfig } from './support/fixtures.js';
import { mountWithDeps } from './support/mountPage.js';

const IDLE = { currentVersion: '1.2.2', latestVersion: null, notes: '', pendingVersion: null, phase: 'idle' };
const READY = { ...IDLE, latestVersion: '1.3.0', pendingVersion: '1.3.0', phase: 'ready' };

let bridge;
let wrapper;

function setVisibility(state) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

async function flush() {
  await settle();
  await nextTick();
  await nextTick();
}

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge
    .on('load_photo_server_config', () => serverConfig())
    .on('load_migration_statuses', [])
    .on('load_backup_status', backupStatus())
    .on('load_clients', [])
    .on('load_server_logs', { items: [], kinds: [] })
    .on('load_transfers', [])
    .on('get_update_status', IDLE);
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  bridge.uninstall();
  delete document.visibilityState;
  vi.useRealTimers();
  document.body.innerHTML = '';
});

function promptShown() {
  const d = document.querySelector('.update-prompt');
  return !!d && d.closest('.el-overlay')?.style.display !== 'none';
}

it.each([
  ['photo', []],
  ['backup', ['load_backup_status']],
  ['clients', ['load_clients']],
  ['logs', ['load_server_logs']],
  ['transfers', ['load_transfers']],
])('on the %s tab, hidden reads nothing; shown reads at once', async (tab, tabReads) => {
  ({ wrapper } = mountWithDeps(App));
  await flush();
  await wrapper.get(`[data-tab="${tab}"]`).trigger('click');
  await flush();

  setVisibility('hidden');
  await flush();
  bridge.reset();
  await vi.advanceTimersByTimeAsync(120000);
  expect(bridge.calls).toEqual([]);

  // An update made ready while nobody looked is offered on the first show.
  bridge.on('get_update_status', READY);
  setVisibility('visible');
  await flush();
  expect(bridge.calls.map((c) => c.command).sort()).toEqual(
    ['get_update_status', 'load_migration_statuses', ...tabReads].sort(),
  );
  expect(promptShown()).toBe(true);
  expect(document.querySelector('.update-prompt').textContent).toContain('1.3.0');

  bridge.reset();
  await vi.advanceTimersByTimeAsync(3000);
  expect(bridge.count('load_migration_statuses')).toBe(3);
});

it('a page made hidden reads only once it is shown', async () => {
  setVisibility('hidden');
  ({ wrapper } = mountWithDeps(App));
  await flush();
  await vi.advanceTimersByTimeAsync(60000);
  // Its configuration, read once at its start, is all it asks for.
  expect(bridge.calls.map((c) => c.command)).toEqual(['load_photo_server_config']);
  setVisibility('visible');
  await flush();
  expect(bridge.count('load_migration_statuses')).toBe(1);
  expect(bridge.count('get_update_status')).toBe(1);
});
