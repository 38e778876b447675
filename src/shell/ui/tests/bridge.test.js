import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorText, invoke } from '../src/bridge/core.js';
import { listen } from '../src/bridge/event.js';
import { installFakeBridge, sendShellEvent } from './support/fakeBridge.js';

describe('command bridge', () => {
  let bridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(() => bridge.uninstall());

  it('sends the command by name with its argument object and parses the JSON answer', async () => {
    bridge.on('set_current_directory', (args) => ({ got: args }));
    const answer = await invoke('set_current_directory', { id: 'a', directoryKind: 'backup' });
    expect(answer).toEqual({ got: { id: 'a', directoryKind: 'backup' } });
    expect(bridge.calls).toEqual([
      { command: 'set_current_directory', args: { id: 'a', directoryKind: 'backup' } },
    ]);
  });

  it('sends an empty argument object for a command without arguments', async () => {
    bridge.on('load_clients', []);
    await invoke('load_clients');
    expect(bridge.calls[0].args).toEqual({});
  });

  it('keeps the key order of the answer, which a save sends back', async () => {
    window.webkit.messageHandlers.ruk.postMessage = async () => '{"zeta":1,"alpha":2,"mid":{"b":1,"a":2}}';
    const answer = await invoke('load_photo_server_config');
    expect(JSON.stringify(answer)).toBe('{"zeta":1,"alpha":2,"mid":{"b":1,"a":2}}');
  });

  it('answers null for a null reply', async () => {
    bridge.on('choose_directory', null);
    expect(await invoke('choose_directory')).toBeNull();
  });

  it.each([
    ['an Error', new Error('已有备份任务未完成'), '已有备份任务未完成'],
    ['a plain text', '存在正在运行任务，暂不能更新', '存在正在运行任务，暂不能更新'],
    ['an object with a message', { message: '文件夹不存在' }, '文件夹不存在'],
    ['a number', 42, '42'],
  ])('shows a rejection given as %s unchanged', async (_, rejection, text) => {
    window.webkit.messageHandlers.ruk.postMessage = () => Promise.reject(rejection);
    const failure = await invoke('start_backup_now').catch((e) => e);
    expect(errorText(failure)).toBe(text);
  });

  it('rejects an unknown command with the shell text', async () => {
    const failure = await invoke('no_such_command').catch((e) => e);
    expect(errorText(failure)).toBe('Command no_such_command not found');
  });

  it('fails without the shell handler instead of throwing on a missing object', async () => {
    bridge.uninstall();
    await expect(invoke('load_clients')).rejects.toBeInstanceOf(Error);
  });
});

describe('event bridge', () => {
  it('delivers only the named event, with its payload parsed from JSON text', async () => {
    const callback = vi.fn();
    const unlisten = await listen('photo-server-update-ready', callback);
    sendShellEvent('other-event', { version: '9.9.9' });
    sendShellEvent('photo-server-update-ready', { currentVersion: '1.2.2', notes: '', version: '1.3.0' });
    expect(callback).toHaveBeenCalledTimes(1);
    expect(callback).toHaveBeenCalledWith({
      event: 'photo-server-update-ready',
      payload: { currentVersion: '1.2.2', notes: '', version: '1.3.0' },
    });
    unlisten();
    sendShellEvent('photo-server-update-ready', { version: '1.4.0' });
    expect(callback).toHaveBeenCalledTimes(1);
  });

  it('hands a missing or malformed payload over as null', async () => {
    const callback = vi.fn();
    const unlisten = await listen('photo-server-update-ready', callback);
    sendShellEvent('photo-server-update-ready');
    window.dispatchEvent(
      new CustomEvent('ruk:event', { detail: { event: 'photo-server-update-ready', payload: '{broken' } }),
    );
    expect(callback.mock.calls.map(([e]) => e.payload)).toEqual([null, null]);
    unlisten();
  });
});
