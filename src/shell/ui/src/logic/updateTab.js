// The update tab: the update settings, the update status and the update log.
// It never retries an apply; waiting for running tasks is the prompt's job.
import { computed, reactive } from 'vue';
import { hasText, listOf } from './format.js';

const STATUS_RECHECK_MS = 1500;

// The check interval the page accepts, in hours.
export const INTERVAL_HOURS = { min: 1, max: 168 };

function positiveNumber(value) {
  // An emptied number field yields null, which must not read as 0 hours.
  if (value === null || value === undefined || value === '') return null;
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function createUpdateTab({ invoke, toast, errorText, defaultUpdateUrl }) {
  const state = reactive({
    form: { enabled: true, updateUrl: defaultUpdateUrl, checkIntervalHours: 24 },
    status: null,
    logLines: [],
    busy: { status: false, check: false, apply: false, save: false },
  });
  const recheckTimers = new Set();

  const canApply = computed(() => state.status?.phase === 'ready' && !state.busy.apply);
  // Where the interval field's step controls stop: at the ends of the range,
  // or at once for a value outside it (the check on saving refuses that).
  const intervalStops = computed(() => {
    const hours = Number(state.form.checkIntervalHours);
    return { down: !(hours > INTERVAL_HOURS.min), up: !(hours < INTERVAL_HOURS.max) };
  });

  async function loadConfig() {
    let config;
    try {
      config = await invoke('get_update_config');
    } catch (error) {
      toast.error(errorText(error));
      return;
    }
    state.form.enabled = config?.enabled !== false;
    state.form.updateUrl = hasText(config?.updateUrl) ? config.updateUrl : defaultUpdateUrl;
    state.form.checkIntervalHours = positiveNumber(config?.checkIntervalHours) ?? 24;
  }

  async function saveConfig() {
    const updateUrl = String(state.form.updateUrl ?? '').trim();
    if (updateUrl === '') {
      toast.warning('请输入更新源地址');
      return;
    }
    const hours = positiveNumber(state.form.checkIntervalHours) ?? 24;
    if (hours < INTERVAL_HOURS.min || hours > INTERVAL_HOURS.max) {
      toast.warning('检测间隔需在 1-168 小时之间');
      return;
    }
    state.form.checkIntervalHours = hours;
    state.busy.save = true;
    try {
      const saved = await invoke('set_update_config', {
        config: { enabled: state.form.enabled, updateUrl, checkIntervalHours: hours },
      });
      state.form.enabled = saved?.enabled;
      state.form.updateUrl = saved?.updateUrl ?? '';
      state.form.checkIntervalHours = saved?.checkIntervalHours || 24;
      toast.success('自动更新配置已保存');
    } catch (error) {
      toast.error(errorText(error));
    } finally {
      state.busy.save = false;
    }
  }

  // Status reads fail silently and leave the last status on screen.
  async function readStatus() {
    state.busy.status = true;
    try {
      state.status = await invoke('get_update_status');
    } catch {
      // the last status stays
    } finally {
      state.busy.status = false;
    }
  }

  async function readLogs() {
    try {
      const answer = await invoke('get_update_logs', { limit: 20 });
      state.logLines = listOf(answer?.lines);
    } catch {
      state.logLines = [];
    }
  }

  function refresh() {
    return Promise.all([readStatus(), readLogs()]);
  }

  function enter() {
    return Promise.all([loadConfig(), refresh()]);
  }

  async function checkNow() {
    state.busy.check = true;
    try {
      await invoke('trigger_update_check');
    } catch (error) {
      state.busy.check = false;
      toast.error(errorText(error));
      return;
    }
    state.busy.check = false;
    toast.success('已触发版本检测');
    // The check runs on the server after the answer; one later read shows its outcome.
    const timer = setTimeout(() => {
      recheckTimers.delete(timer);
      readStatus();
    }, STATUS_RECHECK_MS);
    recheckTimers.add(timer);
  }

  async function applyNow() {
    if (state.status?.phase !== 'ready' || state.busy.apply) return;
    state.busy.apply = true;
    try {
      await invoke('trigger_update_apply');
      toast.success('已开始应用更新');
    } catch (error) {
      toast.error(errorText(error));
    } finally {
      state.busy.apply = false;
    }
  }

  function stop() {
    for (const timer of recheckTimers) clearTimeout(timer);
    recheckTimers.clear();
  }

  return { state, canApply, intervalStops, enter, loadConfig, saveConfig, refresh, readStatus, checkNow, applyNow, stop };
}
