// The update prompt: offers a ready update, asks the server to install it,
// and while uploads, backups or migrations hold the server back, asks again
// until it is accepted.
import { computed, reactive } from 'vue';
import { hasText, listOf } from './format.js';
import { createPoll } from './poll.js';

export const UPDATE_READY_EVENT = 'photo-server-update-ready';
const STATUS_MS = 30000;
const RETRY_MS = 15000;

export const INSTALLING_TEXT = '正在安装更新，服务端即将自动重启，请稍候…';
export const WAITING_TEXT = '当前有任务正在运行，将在任务结束后自动安装更新';
// Shown when an accepted apply came back without replacing the program.
export const INSTALL_FAILED_TEXT = '更新未能安装，服务端仍在运行当前版本，请稍后重试。';
const APPLY_FAILURE_MARK = '应用更新失败';

export function createUpdatePrompt({ invoke, listen, errorText }) {
  const state = reactive({
    shown: false,
    requesting: false,
    waiting: false,
    installing: false,
    installText: '',
    errorText: '',
    currentVersion: '',
    newVersion: '',
    notes: '',
    dismissedVersion: '',
  });
  const statusPoll = createPoll(STATUS_MS);
  // The retries carry out the operator's "立即更新" once the tasks end, and
  // go on while the window is closed.
  const retryPoll = createPoll(RETRY_MS, { whileHidden: true });
  let unlisten = null;
  let stopped = false;
  // Counts status reads, so that a read sent before an install began cannot
  // be taken for the server's word that the install has failed.
  let readsSent = 0;
  let installFromRead = Infinity;

  const title = computed(() => {
    if (state.installing) return '正在安装更新';
    if (state.waiting) return '等待任务结束后更新';
    if (state.errorText !== '') return '更新失败';
    return '发现新版本';
  });

  function offer(version) {
    if (!hasText(version) || version === state.dismissedVersion) return;
    state.newVersion = version;
    state.errorText = '';
    state.shown = true;
  }

  function beginInstalling() {
    state.installing = true;
    installFromRead = readsSent;
  }

  // The server ends a successful install with the process, so a phase that is
  // `ready` or `idle` again after an accepted apply means the apply failed and
  // the server put the update back.
  async function installFailed() {
    state.installing = false;
    state.waiting = false;
    state.installText = '';
    let text = INSTALL_FAILED_TEXT;
    try {
      const lines = listOf((await invoke('get_update_logs', { limit: 20 }))?.lines);
      const line = lines.findLast((l) => typeof l === 'string' && l.includes(APPLY_FAILURE_MARK));
      if (line) text = line.slice(line.indexOf(APPLY_FAILURE_MARK));
    } catch {
      // the fixed text serves
    }
    state.errorText = text;
    state.shown = true;
  }

  function takeStatus(status, readNumber) {
    if (!status || typeof status !== 'object') return;
    const gaveUp =
      state.installing &&
      readNumber > installFromRead &&
      (status.phase === 'ready' || status.phase === 'idle');
    if (hasText(status.currentVersion)) state.currentVersion = status.currentVersion;
    if (hasText(status.notes)) state.notes = status.notes;
    if (gaveUp) {
      if (hasText(status.pendingVersion)) state.newVersion = status.pendingVersion;
      return installFailed();
    }
    if (status.phase === 'ready' && hasText(status.pendingVersion)) {
      state.newVersion = status.pendingVersion;
      offer(status.pendingVersion);
    } else if (status.phase === 'applying' && !state.installing) {
      // Once installing, the prompt stays as the operator left it: an apply
      // accepted after "后台继续" installs without opening the dialog again.
      beginInstalling();
      state.shown = true;
    }
  }

  async function readStatus() {
    readsSent += 1;
    const readNumber = readsSent;
    let status;
    try {
      status = await invoke('get_update_status');
    } catch {
      return; // the next tick tries again
    }
    await takeStatus(status, readNumber);
  }

  function takeEvent(payload) {
    const p = payload && typeof payload === 'object' ? payload : {};
    if (hasText(p.currentVersion)) state.currentVersion = p.currentVersion;
    if (hasText(p.notes)) state.notes = p.notes;
    if (p.version !== undefined && p.version !== null) offer(p.version);
  }

  async function requestInstall() {
    if (state.requesting || state.installing) return;
    state.requesting = true;
    state.errorText = '';
    try {
      await invoke('trigger_update_apply');
      beginInstalling();
      state.waiting = false;
      state.installText = INSTALLING_TEXT;
      retryPoll.stop();
      // The status keeps being read: it is how the prompt learns that an
      // accepted apply failed instead of showing "installing" for ever.
    } catch (error) {
      const message = errorText(error);
      if (message.includes('存在正在运行任务')) {
        state.waiting = true;
        state.installText = WAITING_TEXT;
        startRetrying();
      } else if (message.includes('当前状态不可应用更新') || message.includes('没有待应用的更新')) {
        retryPoll.stop();
        await readStatus();
      } else {
        state.errorText = message;
      }
    } finally {
      state.requesting = false;
    }
  }

  // The request was just refused: the first retry comes one interval later.
  function startRetrying() {
    retryPoll.start(requestInstall, { atOnce: false });
  }

  function later() {
    state.dismissedVersion = state.newVersion;
    state.shown = false;
  }

  function hide() {
    if (!state.installing) state.shown = false;
  }

  async function start() {
    stopped = false;
    statusPoll.start(readStatus);
    try {
      const off = await listen(UPDATE_READY_EVENT, (event) => takeEvent(event?.payload));
      if (stopped) off();
      else unlisten = off;
    } catch {
      // without the event, the 30-second status reads still find a ready update
    }
  }

  function stop() {
    stopped = true;
    statusPoll.stop();
    retryPoll.stop();
    if (unlisten) unlisten();
    unlisten = null;
  }

  return { state, title, start, stop, offer, takeStatus, takeEvent, readStatus, requestInstall, later, hide };
}
