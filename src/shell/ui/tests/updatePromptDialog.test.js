import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import ServerUpdatePrompt from '../src/components/ServerUpdatePrompt.vue';
import { installFakeBridge, sendShellEvent, settle } from './support/fakeBridge.js';
import { mountWithDeps } from './support/mountPage.js';

const READY = { currentVersion: '1.2.2', latestVersion: '1.3.0', notes: '', pendingVersion: '1.3.0', phase: 'ready', cachePackage: null };

let bridge;
let wrapper;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge.on('get_update_status', READY);
});
afterEach(() => {
  wrapper?.unmount();
  bridge.uninstall();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

async function mountPrompt() {
  ({ wrapper } = mountWithDeps(ServerUpdatePrompt));
  await settle();
  await nextTick();
}

async function flush() {
  await settle();
  await nextTick();
  await nextTick();
}

function dialog() {
  return document.querySelector('.update-prompt');
}

function visible() {
  const d = dialog();
  return !!d && d.closest('.el-overlay')?.style.display !== 'none';
}

function footerButtons() {
  return [...dialog().querySelectorAll('.el-dialog__footer button')].map((b) => b.textContent.trim());
}

describe('update prompt dialog', () => {
  it('offers the version with the fallbacks for empty texts', async () => {
    await mountPrompt();
    expect(visible()).toBe(true);
    expect(dialog().querySelector('.el-dialog__title').textContent).toBe('发现新版本');
    const tags = [...dialog().querySelectorAll('.prompt-tag')].map((t) => t.textContent);
    expect(tags).toEqual(['1.2.2', '1.3.0']);
    expect(dialog().querySelector('.prompt-notes-label').textContent).toBe('更新日志');
    expect(dialog().querySelector('.prompt-notes-body').textContent).toBe('本次版本修复了若干问题，优化使用体验。');
    expect(footerButtons()).toEqual(['稍后再说', '立即更新']);
    expect(dialog().querySelector('.el-dialog__headerbtn')).not.toBeNull();
    expect(dialog().style.width || getComputedStyle(dialog()).getPropertyValue('--el-dialog-width')).toContain('440px');
  });

  it('shows release notes as text, keeping their line breaks', async () => {
    await mountPrompt();
    sendShellEvent('photo-server-update-ready', { currentVersion: '', notes: '<i>a</i>\nb', version: '1.3.0' });
    await flush();
    const body = dialog().querySelector('.prompt-notes-body');
    expect(body.textContent).toBe('<i>a</i>\nb');
    expect(body.querySelector('i')).toBeNull();
  });

  it('shows the waiting look with one button', async () => {
    bridge.fail('trigger_update_apply', '存在正在运行任务，暂不能更新');
    await mountPrompt();
    dialog().querySelectorAll('.el-dialog__footer button')[1].click();
    await flush();
    expect(dialog().querySelector('.el-dialog__title').textContent).toBe('等待任务结束后更新');
    expect(dialog().querySelector('.prompt-install-text').textContent).toBe('当前有任务正在运行，将在任务结束后自动安装更新');
    expect(footerButtons()).toEqual(['后台继续']);
    dialog().querySelector('.el-dialog__footer button').click();
    await flush();
    expect(visible()).toBe(false);
  });

  it('while installing shows no buttons and cannot be closed', async () => {
    bridge.on('trigger_update_apply', { applying: true });
    await mountPrompt();
    dialog().querySelectorAll('.el-dialog__footer button')[1].click();
    await flush();
    expect(dialog().querySelector('.el-dialog__title').textContent).toBe('正在安装更新');
    expect(dialog().querySelector('.prompt-install-text').textContent).toBe('正在安装更新，服务端即将自动重启，请稍候…');
    expect(dialog().querySelector('.prompt-spinner')).not.toBeNull();
    expect(footerButtons()).toEqual([]);
    expect(dialog().querySelector('.prompt-footer-text').textContent).toBe('服务端将自动重启，无需手动操作');
    expect(dialog().querySelector('.el-dialog__headerbtn')).toBeNull();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }));
    await flush();
    expect(visible()).toBe(true);
  });

  it('Escape closes the offering look', async () => {
    await mountPrompt();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }));
    await flush();
    expect(visible()).toBe(false);
  });

  it('a click on the backdrop never closes it; "稍后再说" does', async () => {
    await mountPrompt();
    const overlay = dialog().closest('.el-overlay');
    overlay.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    overlay.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    overlay.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    await flush();
    expect(visible()).toBe(true);
    dialog().querySelector('.el-dialog__footer button').click();
    await flush();
    expect(visible()).toBe(false);
  });

  it('shows an unknown refusal in red under the title "更新失败"', async () => {
    bridge.fail('trigger_update_apply', '当前网络异常');
    await mountPrompt();
    dialog().querySelectorAll('.el-dialog__footer button')[1].click();
    await flush();
    expect(dialog().querySelector('.el-dialog__title').textContent).toBe('更新失败');
    expect(dialog().querySelector('.prompt-error').textContent).toBe('当前网络异常');
    expect(footerButtons()).toEqual(['稍后再说', '立即更新']);
  });
});
