import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorText, invoke } from '../src/bridge/core.js';
import { createUpdateTab } from '../src/logic/updateTab.js';
import { installFakeBridge, recordingToast, settle } from './support/fakeBridge.js';
import { DEFAULT_URL } from './support/fixtures.js';

let bridge;
let toast;
let tab;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  toast = recordingToast();
  tab = createUpdateTab({ invoke, toast, errorText, defaultUpdateUrl: DEFAULT_URL });
});
afterEach(() => {
  tab.stop();
  bridge.uninstall();
  vi.useRealTimers();
});

describe('loading the settings', () => {
  it.each([
    [{ enabled: true, updateUrl: 'https://a/latest.json', checkIntervalHours: 12 }, { enabled: true, updateUrl: 'https://a/latest.json', checkIntervalHours: 12 }],
    [{ enabled: false, updateUrl: '', checkIntervalHours: 0 }, { enabled: false, updateUrl: DEFAULT_URL, checkIntervalHours: 24 }],
    [{ updateUrl: null, checkIntervalHours: 'x' }, { enabled: true, updateUrl: DEFAULT_URL, checkIntervalHours: 24 }],
    [{ enabled: 'no', updateUrl: 'u', checkIntervalHours: 2.5 }, { enabled: true, updateUrl: 'u', checkIntervalHours: 2.5 }],
  ])('%j fills the form as %j', async (answer, form) => {
    bridge.on('get_update_config', answer);
    await tab.loadConfig();
    expect(tab.state.form).toEqual(form);
  });

  it('starts with the default address', () => {
    expect(tab.state.form).toEqual({ enabled: true, updateUrl: DEFAULT_URL, checkIntervalHours: 24 });
  });
});

describe('saving the settings', () => {
  it.each([
    ['', 24, '请输入更新源地址'],
    ['   ', 500, '请输入更新源地址'],
    ['https://a', 169, '检测间隔需在 1-168 小时之间'],
    ['https://a', 0.5, '检测间隔需在 1-168 小时之间'],
  ])('url %j with %j hours is refused with %j', async (updateUrl, hours, warning) => {
    Object.assign(tab.state.form, { updateUrl, checkIntervalHours: hours });
    await tab.saveConfig();
    expect(toast.of('warning')).toEqual([warning]);
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    [null, 24],
    ['', 24],
    [0, 24],
    [-3, 24],
    [1, 1],
    [168, 168],
    [2.5, 2.5],
  ])('an interval of %j is sent as %j', async (hours, sent) => {
    bridge.on('set_update_config', ({ config }) => config);
    Object.assign(tab.state.form, { enabled: false, updateUrl: '  https://a/latest.json ', checkIntervalHours: hours });
    await tab.saveConfig();
    expect(bridge.callsOf('set_update_config')[0].args).toEqual({
      config: { enabled: false, updateUrl: 'https://a/latest.json', checkIntervalHours: sent },
    });
    expect(toast.of('success')).toEqual(['自动更新配置已保存']);
  });

  it('refills the form from the answer', async () => {
    bridge.on('set_update_config', { enabled: true, checkIntervalHours: 0 });
    await tab.saveConfig();
    expect(tab.state.form).toEqual({ enabled: true, updateUrl: '', checkIntervalHours: 24 });
  });

  it('keeps the form after a failed save and ends busy', async () => {
    bridge.fail('set_update_config', '写入配置失败: x');
    Object.assign(tab.state.form, { updateUrl: 'https://b', checkIntervalHours: 7 });
    await tab.saveConfig();
    expect(toast.of('error')).toEqual(['写入配置失败: x']);
    expect(tab.state.form.updateUrl).toBe('https://b');
    expect(tab.state.busy.save).toBe(false);
  });
});

describe('status', () => {
  it('reads the status once more 1.5 s after a triggered check, not again', async () => {
    bridge.on('trigger_update_check', { triggered: true }).on('get_update_status', { phase: 'idle' });
    await tab.checkNow();
    expect(toast.of('success')).toEqual(['已触发版本检测']);
    expect(tab.state.busy.check).toBe(false);
    await vi.advanceTimersByTimeAsync(1499);
    expect(bridge.count('get_update_status')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.count('get_update_status')).toBe(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(bridge.count('get_update_status')).toBe(1);
  });

  it('a failed check toasts and schedules no read', async () => {
    bridge.fail('trigger_update_check', 'x');
    await tab.checkNow();
    await vi.advanceTimersByTimeAsync(5000);
    expect(toast.of('error')).toEqual(['x']);
    expect(bridge.count('get_update_status')).toBe(0);
  });

  it('a failed status read keeps the last status; a failed log read empties the lines', async () => {
    bridge.on('get_update_status', { phase: 'ready' }).on('get_update_logs', { lines: ['a', 'b'] });
    await tab.refresh();
    bridge.fail('get_update_status', 'x').fail('get_update_logs', 'y');
    await tab.refresh();
    expect(tab.state.status).toEqual({ phase: 'ready' });
    expect(tab.state.logLines).toEqual([]);
    expect(toast.shown).toEqual([]);
  });

  it.each([
    ['ready', true],
    ['idle', false],
    ['downloading', false],
    ['applying', false],
  ])('"立即应用更新" in phase %s is offered: %j', async (phase, offered) => {
    bridge.on('get_update_status', { phase }).on('trigger_update_apply', { applying: true });
    await tab.readStatus();
    expect(tab.canApply.value).toBe(offered);
    await tab.applyNow();
    expect(bridge.count('trigger_update_apply')).toBe(offered ? 1 : 0);
  });

  it('shows a refused apply with its message and never retries', async () => {
    bridge.on('get_update_status', { phase: 'ready' }).fail('trigger_update_apply', '存在正在运行任务，暂不能更新');
    await tab.readStatus();
    await tab.applyNow();
    await vi.advanceTimersByTimeAsync(60000);
    expect(toast.of('error')).toEqual(['存在正在运行任务，暂不能更新']);
    expect(bridge.count('trigger_update_apply')).toBe(1);
    expect(tab.state.busy.apply).toBe(false);
  });

  it('is busy while the apply request runs', async () => {
    bridge.on('get_update_status', { phase: 'ready' }).on('trigger_update_apply', { applying: true });
    await tab.readStatus();
    bridge.hold('trigger_update_apply');
    const applying = tab.applyNow();
    expect(tab.canApply.value).toBe(false);
    bridge.release('trigger_update_apply');
    await applying;
    await settle();
    expect(toast.of('success')).toEqual(['已开始应用更新']);
  });
});
