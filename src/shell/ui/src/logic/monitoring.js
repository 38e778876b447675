// The three monitoring tabs (clients, logs, transfers) and their one shared
// three-second timer. Their reads fail silently: the last lists stay.
import { reactive, watch } from 'vue';
import { listOf, localDateString } from './format.js';
import { createPoll } from './poll.js';

const REFRESH_MS = 3000;

export function createMonitoring({ invoke, isActive }) {
  const state = reactive({
    clients: [],
    logDate: localDateString(),
    logKind: 'all',
    logItems: [],
    logKinds: [],
    transfers: [],
  });
  const poll = createPoll(REFRESH_MS);

  async function refreshClients() {
    try {
      state.clients = listOf(await invoke('load_clients'));
    } catch {
      // the last list stays
    }
  }

  async function refreshLogs() {
    const date = state.logDate;
    const kind = state.logKind;
    let answer;
    try {
      answer = await invoke('load_server_logs', { date, kind, limit: 2000 });
    } catch {
      return;
    }
    // A read for a date or category the operator has since left would show
    // the wrong day's lines under the chosen one.
    if (date !== state.logDate || kind !== state.logKind) return;
    state.logItems = listOf(answer?.items);
    state.logKinds = listOf(answer?.kinds);
  }

  async function refreshTransfers() {
    try {
      state.transfers = listOf(await invoke('load_transfers', { limit: 200 }));
    } catch {
      // the last list stays
    }
  }

  const refreshers = { clients: refreshClients, logs: refreshLogs, transfers: refreshTransfers };

  // Entering a monitoring tab: refresh at once and every three seconds.
  function start(tab) {
    poll.start(refreshers[tab]);
  }

  // A new date or category is read at once, besides the timer.
  watch(
    () => [state.logDate, state.logKind],
    () => {
      if (isActive('logs')) refreshLogs();
    },
  );

  return {
    state,
    start,
    stop: () => poll.stop(),
    refreshClients,
    refreshLogs,
    refreshTransfers,
  };
}
