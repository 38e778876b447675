import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorText, invoke } from '../src/bridge/core.js';
import { listen } from '../src/bridge/event.js';
import { createUpdatePrompt } from '../src/logic/updatePrompt.js';
import { installFakeBridge, sendShellEvent, settle } from './support/fakeBridge.js';

const READY = { currentVersion: '1.2.2', latestVersion: '1.3.0', notes: '修复若干问题', pendingVersion: '1.3.0', phase: 'ready', cachePackage: null };
const IDLE = { currentVersion: '1.2.2', latestVersion: null, notes: null, pendingVersion: null, phase: 'idle', cachePackage: null };

let bridge;
let prompt;
let status;

function startPrompt({ listenWith = listen } = {}) {
  prompt = createUpdatePrompt({ invoke, listen: listenWith, errorText });
  return prompt.start();
}

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  status = IDLE;
  bridge.on('get_update_status', () => status);
});
afterEach(() => {
  prompt?.stop();
  bridge.uninstall();
  vi.useRealTimers();
});

async function seconds(n) {
  await vi.advanceTimersByTimeAsync(n * 1000);
}

describe('title', () => {
  it.each([
    [{ installing: true, waiting: true, errorText: 'x' }, '正在安装更新'],
    [{ installing: false, waiting: true, errorText: 'x' }, '等待任务结束后更新'],
    [{ installing: false, waiting: false, errorText: 'x' }, '更新失败'],
    [{ installing: false, waiting: false, errorText: '' }, '发现新版本'],
  ])('%j gives %j', (flags, title) => {
    prompt = createUpdatePrompt({ invoke, listen, errorText });
    Object.assign(prompt.state, flags);
    expect(prompt.title.value).toBe(title);
  });
});

describe('finding a ready update', () => {
  it('offers an update that is ready at start with the first status read, without any event', async () => {
    status = READY;
    await startPrompt();
    await settle();
    expect(prompt.state).toMatchObject({ shown: true, newVersion: '1.3.0', currentVersion: '1.2.2', notes: '修复若干问题' });
  });

  it('reads the status every 30 s and ignores failed reads', async () => {
    await startPrompt();
    await settle();
    expect(bridge.count('get_update_status')).toBe(1);
    bridge.fail('get_update_status', 'x');
    await seconds(30);
    expect(prompt.state.shown).toBe(false);
    status = READY;
    bridge.on('get_update_status', () => status);
    await seconds(30);
    expect(bridge.count('get_update_status')).toBe(3);
    expect(prompt.state.shown).toBe(true);
  });

  it('keeps the notes and current version of earlier reads when a later one has none', async () => {
    status = READY;
    await startPrompt();
    await settle();
    status = { ...READY, currentVersion: '', notes: '' };
    await seconds(30);
    expect(prompt.state).toMatchObject({ currentVersion: '1.2.2', notes: '修复若干问题' });
  });

  it('offers the version of the event, taking its current version and notes', async () => {
    await startPrompt();
    await settle();
    sendShellEvent('photo-server-update-ready', { currentVersion: '1.2.2', notes: '说明\n第二行', version: '1.4.0' });
    expect(prompt.state).toMatchObject({ shown: true, newVersion: '1.4.0', notes: '说明\n第二行' });
  });

  it('ignores an event without payload or version', async () => {
    await startPrompt();
    await settle();
    sendShellEvent('photo-server-update-ready');
    sendShellEvent('photo-server-update-ready', { notes: 'n' });
    expect(prompt.state.shown).toBe(false);
    expect(prompt.state.notes).toBe('n');
  });

  it('still reads the status when the subscription fails', async () => {
    status = READY;
    await startPrompt({ listenWith: () => Promise.reject(new Error('no events')) });
    await settle();
    expect(prompt.state.shown).toBe(true);
  });

  it('a phase "applying" shows the installing look', async () => {
    status = { ...READY, phase: 'applying' };
    await startPrompt();
    await settle();
    expect(prompt.state).toMatchObject({ shown: true, installing: true });
    expect(prompt.title.value).toBe('正在安装更新');
  });
});

describe('putting an update off', () => {
  it('never offers a dismissed version again, by event or by status; another version is', async () => {
    status = READY;
    await startPrompt();
    await settle();
    prompt.later();
    expect(prompt.state).toMatchObject({ shown: false, dismissedVersion: '1.3.0' });
    sendShellEvent('photo-server-update-ready', { version: '1.3.0' });
    await seconds(60);
    expect(prompt.state.shown).toBe(false);
    expect(prompt.state.newVersion).toBe('1.3.0');

    sendShellEvent('photo-server-update-ready', { version: '1.3.1' });
    expect(prompt.state).toMatchObject({ shown: true, newVersion: '1.3.1' });
  });

  it('an offer clears the last error text', async () => {
    prompt = createUpdatePrompt({ invoke, listen, errorText });
    prompt.state.errorText = 'old';
    prompt.offer('2.0.0');
    expect(prompt.state.errorText).toBe('');
  });
});

describe('asking the server to install', () => {
  beforeEach(async () => {
    status = READY;
    await startPrompt();
    await settle();
  });

  it('an accepted request installs and stops retrying', async () => {
    bridge.on('trigger_update_apply', { applying: true });
    await prompt.requestInstall();
    expect(prompt.state).toMatchObject({
      installing: true,
      waiting: false,
      requesting: false,
      installText: '正在安装更新，服务端即将自动重启，请稍候…',
    });
    await prompt.requestInstall();
    expect(bridge.count('trigger_update_apply')).toBe(1);
    prompt.hide();
    expect(prompt.state.shown).toBe(true);
  });

  it('waits while tasks run, retries every 15 s, and installs when a retry is accepted', async () => {
    bridge.fail('trigger_update_apply', '存在正在运行任务，暂不能更新');
    await prompt.requestInstall();
    expect(prompt.state).toMatchObject({ waiting: true, installText: '当前有任务正在运行，将在任务结束后自动安装更新' });
    expect(prompt.title.value).toBe('等待任务结束后更新');
    prompt.hide();
    expect(prompt.state.shown).toBe(false);

    await seconds(14);
    expect(bridge.count('trigger_update_apply')).toBe(1);
    await seconds(1);
    expect(bridge.count('trigger_update_apply')).toBe(2);

    // the operator presses again meanwhile: still one retry timer
    await prompt.requestInstall();
    await seconds(15);
    expect(bridge.count('trigger_update_apply')).toBe(4);

    status = { ...READY, phase: 'applying' };
    bridge.on('trigger_update_apply', { applying: true });
    await seconds(15);
    expect(prompt.state).toMatchObject({ installing: true, waiting: false });
    await seconds(60);
    expect(bridge.count('trigger_update_apply')).toBe(5);
  });

  it('an apply accepted after "后台继续" installs without opening the dialog again', async () => {
    bridge.fail('trigger_update_apply', '存在正在运行任务，暂不能更新');
    await prompt.requestInstall();
    prompt.hide();
    status = { ...READY, phase: 'applying' };
    bridge.on('trigger_update_apply', { applying: true });
    await seconds(15);
    expect(prompt.state).toMatchObject({ installing: true, shown: false });
    await seconds(30);
    expect(prompt.state.shown).toBe(false);
  });

  it('while waiting, another refusal is kept but the waiting look stays', async () => {
    bridge.fail('trigger_update_apply', '存在正在运行任务，暂不能更新');
    await prompt.requestInstall();
    bridge.fail('trigger_update_apply', '解析数据失败: x');
    await seconds(15);
    expect(prompt.state).toMatchObject({ waiting: true, errorText: '解析数据失败: x' });
    expect(prompt.title.value).toBe('等待任务结束后更新');
    await seconds(15);
    expect(bridge.count('trigger_update_apply')).toBe(3);
  });

  it.each(['当前状态不可应用更新（idle）', '没有待应用的更新'])(
    'a refusal "%s" stops the retries and reads the status once',
    async (refusal) => {
      bridge.fail('trigger_update_apply', '存在正在运行任务，暂不能更新');
      await prompt.requestInstall();
      bridge.fail('trigger_update_apply', refusal);
      const reads = bridge.count('get_update_status');
      status = { ...READY, phase: 'applying' };
      await seconds(15);
      expect(bridge.count('get_update_status')).toBe(reads + 1);
      expect(prompt.state).toMatchObject({ waiting: true, installing: true });
      await seconds(29);
      expect(bridge.count('trigger_update_apply')).toBe(2);
    },
  );

  it('another refusal shows in the offering look and can be tried again', async () => {
    bridge.fail('trigger_update_apply', '解析数据失败: bad json');
    await prompt.requestInstall();
    expect(prompt.state).toMatchObject({ errorText: '解析数据失败: bad json', waiting: false, installing: false });
    expect(prompt.title.value).toBe('更新失败');
    bridge.on('trigger_update_apply', { applying: true });
    await prompt.requestInstall();
    expect(prompt.state.installing).toBe(true);
    expect(prompt.state.errorText).toBe('');
  });

  it('sends one request at a time', async () => {
    bridge.on('trigger_update_apply', { applying: true });
    bridge.hold('trigger_update_apply');
    const first = prompt.requestInstall();
    expect(prompt.state.requesting).toBe(true);
    await prompt.requestInstall();
    bridge.release('trigger_update_apply');
    await first;
    expect(bridge.count('trigger_update_apply')).toBe(1);
    expect(prompt.state.requesting).toBe(false);
  });
});

describe('an accepted install that fails', () => {
  beforeEach(async () => {
    status = READY;
    await startPrompt();
    await settle();
    bridge.on('trigger_update_apply', { applying: true });
  });

  it('returns to the offering look with the failure from the update log', async () => {
    status = { ...READY, phase: 'applying' };
    await prompt.requestInstall();
    bridge.on('get_update_logs', { lines: ['2024-05-01 10:00:00 开始应用更新', '2024-05-01 10:00:01 应用更新失败: 复制程序失败: 权限不足'] });
    await seconds(30);
    expect(prompt.state.installing).toBe(true);

    status = READY;
    await seconds(30);
    expect(prompt.state).toMatchObject({
      installing: false,
      waiting: false,
      shown: true,
      errorText: '应用更新失败: 复制程序失败: 权限不足',
      newVersion: '1.3.0',
    });
    expect(prompt.title.value).toBe('更新失败');
  });

  it('uses its own text when the log names no failure', async () => {
    await prompt.requestInstall();
    bridge.fail('get_update_logs', 'x');
    status = IDLE;
    await seconds(30);
    expect(prompt.state).toMatchObject({ installing: false, errorText: '更新未能安装，服务端仍在运行当前版本，请稍后重试。' });
  });

  it('does not take a status read sent before the apply for its failure', async () => {
    bridge.hold('get_update_status');
    await seconds(30);
    await prompt.requestInstall();
    bridge.release('get_update_status');
    await settle();
    expect(prompt.state.installing).toBe(true);
  });
});

describe('closing', () => {
  it('"后台继续", the close button and Escape hide the dialog except while installing', async () => {
    prompt = createUpdatePrompt({ invoke, listen, errorText });
    prompt.state.shown = true;
    prompt.state.installing = true;
    prompt.hide();
    expect(prompt.state.shown).toBe(true);
    prompt.state.installing = false;
    prompt.hide();
    expect(prompt.state.shown).toBe(false);
  });

  it('closing the page stops both timers and the subscription', async () => {
    status = READY;
    await startPrompt();
    await settle();
    bridge.fail('trigger_update_apply', '存在正在运行任务，暂不能更新');
    await prompt.requestInstall();
    prompt.stop();
    const reads = bridge.count('get_update_status');
    await seconds(120);
    expect(bridge.count('get_update_status')).toBe(reads);
    expect(bridge.count('trigger_update_apply')).toBe(1);
    prompt.state.shown = false;
    sendShellEvent('photo-server-update-ready', { version: '9.0.0' });
    expect(prompt.state.shown).toBe(false);
  });
});
