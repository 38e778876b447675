import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import PhotoServerSettingsView from '../src/components/PhotoServerSettingsView.vue';
import { installFakeBridge, settle } from './support/fakeBridge.js';
import { backupStatus, directory, migration, serverConfig } from './support/fixtures.js';
import { mountWithDeps } from './support/mountPage.js';

let bridge;
let wrapper;
let toast;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge
    .on('load_photo_server_config', () => serverConfig())
    .on('load_migration_statuses', [])
    .on('load_backup_status', backupStatus());
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  bridge.uninstall();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

async function mountView() {
  ({ wrapper, toast } = mountWithDeps(PhotoServerSettingsView));
  await settle();
  await nextTick();
}

async function showTab(key) {
  await wrapper.get(`[data-tab="${key}"]`).trigger('click');
  await settle();
  await nextTick();
}

function row(id) {
  return wrapper.get(`[data-row-id="${id}"]`);
}

function text(el) {
  return el.text().replace(/\s+/g, ' ').trim();
}

// The texts of an element's children, one blank between them.
function parts(el) {
  return [...el.element.children].map((c) => c.textContent.replace(/\s+/g, ' ').trim()).join(' ');
}

function rowsOf(selector) {
  return wrapper.findAll(selector).map(parts);
}

describe('frame', () => {
  it('shows the seven tabs in order and marks the active one', async () => {
    await mountView();
    const tabs = wrapper.findAll('.tab-button');
    expect(tabs.map((t) => t.text())).toEqual([
      '照片目录设置',
      '照片备份设置',
      '网络工具',
      '自动更新',
      '客户端连接',
      '系统日志',
      '传输列表',
    ]);
    expect(tabs[0].classes()).toContain('active');
    await showTab('backup');
    expect(wrapper.get('[data-tab="backup"]').classes()).toContain('active');
    expect(wrapper.get('[data-tab="photo"]').classes()).not.toContain('active');
  });

  it('shows texts from the server as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.hacked=1"><b>bold</b>';
    bridge.on('load_photo_server_config', () =>
      serverConfig({ photoDirectories: [directory('h', 'photo', hostile, true)] }),
    );
    await mountView();
    expect(row('h').get('.directory-path').text()).toBe(hostile);
    expect(wrapper.find('img').exists()).toBe(false);
    expect(wrapper.find('b').exists()).toBe(false);
  });
});

describe('photo tab', () => {
  it('lists shooting then showroom directories under their headers', async () => {
    await mountView();
    const headers = wrapper.findAll('.directory-header').map((h) => h.findAll('.directory-cell').map((c) => c.text()));
    expect(headers).toEqual([
      ['拍照导入存储路径', '目录状态', '创建时间', '操作'],
      ['展厅存储路径', '目录状态', '创建时间', ''],
    ]);
    expect(wrapper.findAll('.directory-row').map((r) => r.attributes('data-row-id'))).toEqual(['p1', 'p2', 'd1']);
    expect(text(row('p1'))).toContain('当前使用文件夹');
    expect(text(row('p2'))).toContain('备用目录');
    expect(row('p1').get('[data-action="set-current"]').attributes('disabled')).toBeDefined();
    expect(row('p2').get('[data-action="set-current"]').attributes('disabled')).toBeUndefined();
  });

  it.each([
    ['running', 40, '40%', false],
    ['resuming', undefined, '0%', false],
    ['interrupted', 70, '70% （迁移中断，点击继续迁移）', true],
    ['failed', 150, '100% （迁移失败，点击继续迁移）', true],
    ['partial_success', 12, '12% （迁移失败，点击继续迁移）', true],
  ])('a %s migration at %j%% shows "%s"', async (taskStatus, progressPercent, shown, link) => {
    bridge.on('load_migration_statuses', [migration('m', 'p2', taskStatus, { progressPercent })]);
    await mountView();
    const progress = row('p2').get('.migration-progress');
    expect(progress.text()).toBe(shown);
    expect(progress.find('.resume-link').exists()).toBe(link);
    expect(row('p1').find('.migration-progress').exists()).toBe(false);
    expect(row('p2').get('[data-action="migrate"]').attributes('disabled')).toBeDefined();
    expect(row('p1').get('[data-action="migrate"]').attributes('disabled')).toBeDefined();
  });

  it('the resume link resumes that row', async () => {
    bridge.on('load_migration_statuses', [migration('m', 'p2', 'failed')]);
    bridge.on('resume_directory_migration', [migration('m', 'p2', 'resuming')]);
    await mountView();
    await row('p2').get('.resume-link').trigger('click');
    await settle();
    expect(bridge.callsOf('resume_directory_migration')[0].args).toEqual({ taskId: 'm' });
  });

  it('shows the delete notice and the migration failure dialog with their texts', async () => {
    bridge.on('remove_photo_directory', serverConfig());
    bridge.on('load_migration_statuses', [migration('m', 'p2', 'failed', { errorDetail: '文件：a\n原因：b' })]);
    await mountView();
    const dialog = wrapper.get('.failure-dialog');
    expect(dialog.get('.notice-title').text()).toBe('迁移失败');
    expect(dialog.get('textarea').element.value).toBe('文件：a\n原因：b');
    expect(dialog.get('textarea').attributes('readonly')).toBeDefined();
    await dialog.get('button').trigger('click');
    expect(wrapper.find('.failure-dialog').exists()).toBe(false);

    await row('p1').get('[data-action="delete"]').trigger('click');
    await settle();
    await nextTick();
    const notice = wrapper.get('.notice');
    expect(notice.get('.notice-title').text()).toBe('删除文件夹成功');
    expect(notice.get('.notice-text').text()).toBe('/studio/shoot');
    expect(notice.get('button').text()).toBe('确定');
  });
});

describe('context menu', () => {
  it('opens at the pointer on a right click and suppresses the web view menu', async () => {
    await mountView();
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 120, clientY: 80 });
    row('p2').element.dispatchEvent(event);
    await nextTick();
    expect(event.defaultPrevented).toBe(true);
    const menu = wrapper.get('.context-menu');
    expect(menu.attributes('style')).toContain('left: 120px');
    expect(menu.attributes('style')).toContain('top: 80px');
    expect(menu.findAll('li').map((i) => i.text())).toEqual(['刷新显示', '设为当前使用文件夹', '打开所在文件夹']);
  });

  it('stays open for clicks inside it and on row actions, and closes on any other click', async () => {
    bridge.on('set_current_directory', () => {
      throw new Error('文件夹不存在');
    });
    await mountView();
    row('p2').element.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    await nextTick();
    await wrapper.get('.context-menu').trigger('click');
    await row('p1').get('[data-action="set-current"]').trigger('click');
    await row('p2').get('[data-action="set-current"]').trigger('click');
    await settle();
    expect(wrapper.find('.context-menu').exists()).toBe(true);
    await row('p2').get('.directory-path').trigger('click');
    expect(wrapper.find('.context-menu').exists()).toBe(false);
  });

  it('"刷新显示" closes it at once', async () => {
    await mountView();
    row('p2').element.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    await nextTick();
    await wrapper.findAll('.context-menu li')[0].trigger('click');
    expect(wrapper.find('.context-menu').exists()).toBe(false);
    await settle();
    expect(bridge.count('load_photo_server_config')).toBe(2);
  });
});

describe('backup tab', () => {
  it.each([
    ['no backup yet', backupStatus(), '上一次备份时间：--', '上一次备份状态：--', null],
    [
      'a finished backup',
      backupStatus({ lastFinishedAt: '2024-05-01 12:00:00', lastStatus: 'success', lastTaskId: 'a' }),
      '上一次备份时间：2024-05-01 12:00:00',
      '上一次备份状态：已完成',
      null,
    ],
    [
      'a running backup',
      backupStatus({ currentStatus: 'running', running: true, progressPercent: 130, taskId: 't' }),
      '上一次备份时间：--',
      '上一次备份状态：--',
      '当前备份进度：100%',
    ],
    [
      'an interrupted backup',
      backupStatus({ currentStatus: 'interrupted', interrupted: true, progressPercent: 33, taskId: 't' }),
      '上一次备份时间：--',
      '上一次备份状态：--',
      '当前备份进度：33%（备份中断，点击继续备份）',
    ],
  ])('%s reads as shown', async (_, status, time, last, progress) => {
    bridge.on('load_backup_status', status);
    await mountView();
    await showTab('backup');
    const spans = wrapper.findAll('.backup-status-row > span').map(text);
    expect(spans[0]).toBe(time);
    expect(spans[1]).toBe(last);
    expect(spans[2] ?? null).toBe(progress);
    expect(wrapper.find('.backup-progress .resume-link').exists()).toBe(status.interrupted === true);
  });

  it.each([
    ['a failed last backup', backupStatus({ lastStatus: 'failed', lastTaskId: 'f' }), false],
    ['an interrupted backup', backupStatus({ currentStatus: 'interrupted', interrupted: true }), true],
  ])('with %s "保存设置" and "立即备份" are disabled: %j', async (_, status, disabled) => {
    bridge.on('load_backup_status', status);
    await mountView();
    await showTab('backup');
    for (const action of ['save-backup', 'backup-now']) {
      expect(wrapper.get(`[data-action="${action}"]`).attributes('disabled') !== undefined).toBe(disabled);
    }
  });

  it('shows a failed backup in its dialog and keeps "迁移" disabled', async () => {
    bridge.on('load_backup_status', backupStatus({ lastStatus: 'failed', lastTaskId: 'f' }));
    await mountView();
    await showTab('backup');
    expect(wrapper.get('.failure-dialog .notice-title').text()).toBe('备份失败');
    expect(wrapper.get('.backup-status-row').text()).toContain('上一次备份状态：失败');
    await showTab('photo');
    expect(row('p1').get('[data-action="migrate"]').attributes('disabled')).toBeDefined();
  });

  it('lists the backup directories with only "删除"', async () => {
    await mountView();
    await showTab('backup');
    const headers = wrapper.findAll('.directory-header').map((h) => h.findAll('.directory-cell').map((c) => c.text()));
    expect(headers).toEqual([
      ['拍照备份存储路径', '目录状态', '创建时间', '操作'],
      ['选片备份存储路径', '目录状态', '创建时间', '操作'],
    ]);
    expect(row('b1').findAll('.row-actions button').map((b) => b.text())).toEqual(['删除']);
  });
});

describe('network tab', () => {
  it('shows the information, the firewall verdict and a ping without delay for 0 ms', async () => {
    bridge
      .on('get_network_info', {
        hostname: 'studio-mac',
        ips: [{ name: 'en0', ip: '192.168.1.20' }],
        serverUrls: ['http://192.168.1.20:18765'],
        bindHost: '0.0.0.0',
        port: 18765,
      })
      .on('check_firewall', { ruleExists: true, ruleEnabled: false, profilePrivate: false, message: '规则未启用' })
      .on('ping_test', { reachable: true, latencyMs: 0, output: 'Reply from x: TTL=64' });
    await mountView();
    await showTab('network');
    expect(rowsOf('.tab-network .card-row')).toEqual([
      '主机名 studio-mac',
      'en0 192.168.1.20',
      '监听地址 0.0.0.0:18765',
      '入站规则 ❌ 未配置',
      '网络类型 🌐 公用（建议改为专用）',
    ]);
    expect(wrapper.findAll('.server-url').map(text)).toEqual(['http://192.168.1.20:18765']);
    expect(wrapper.get('.card-message').text()).toBe('规则未启用');

    await wrapper.get('.ping-field').setValue('192.168.1.30');
    await wrapper.get('.ping-field').trigger('keydown', { key: 'Enter' });
    await settle();
    await nextTick();
    expect(wrapper.get('.ping-verdict').text()).toBe('✅ 可达');
    expect(wrapper.get('.ping-output').text()).toBe('Reply from x: TTL=64');
  });

  it('shows the busy labels while its commands run', async () => {
    bridge.on('get_network_info', {}).on('check_firewall', {}).on('fix_network', { success: true, steps: [], message: '' });
    bridge.hold('check_firewall');
    await mountView();
    await showTab('network');
    expect(wrapper.text()).toContain('检查中...');
    bridge.release('check_firewall');
    bridge.hold('fix_network');
    await settle();
    await nextTick();
    expect(wrapper.text()).toContain('检查状态');
    wrapper.findAll('.card-button')[1].trigger('click');
    await nextTick();
    expect(wrapper.text()).toContain('修复中...');
    bridge.release('fix_network');
    await settle();
  });

  it('lists the repair steps and its summary', async () => {
    bridge.on('get_network_info', {}).on('check_firewall', {}).on('fix_network', {
      success: false,
      steps: [
        { step: '防火墙规则', ok: true, message: '已添加' },
        { step: '网络类型', ok: false, message: '失败' },
      ],
      message: '部分修复失败，请查看详情',
    });
    await mountView();
    await showTab('network');
    await wrapper.findAll('.card-button')[1].trigger('click');
    await settle();
    await nextTick();
    expect(wrapper.findAll('.repair-step').map(text)).toEqual(['✅ 防火墙规则：已添加', '❌ 网络类型：失败']);
    expect(text(wrapper.get('.repair-summary'))).toBe('部分修复失败，请查看详情');
  });
});

describe('update tab', () => {
  it.each([
    ['ready', false],
    ['idle', true],
  ])('"立即应用更新" in phase %s is disabled: %j', async (phase, disabled) => {
    bridge
      .on('get_update_config', { enabled: true, updateUrl: '', checkIntervalHours: 24 })
      .on('get_update_status', { currentVersion: '1.2.2', latestVersion: null, notes: '第一行\n第二行', phase })
      .on('get_update_logs', { lines: [] });
    await mountView();
    await showTab('update');
    expect(wrapper.get('[data-action="apply"]').attributes('disabled') !== undefined).toBe(disabled);
    expect(rowsOf('.tab-update .card-row').slice(-2)).toEqual(['当前版本 1.2.2', '最新版本 --']);
    expect(wrapper.get('.update-notes').text()).toBe('第一行\n第二行');
    expect(wrapper.text()).toContain('暂无更新日志');
  });
});

describe('update tab interval', () => {
  beforeEach(() => {
    bridge
      .on('get_update_config', { enabled: true, updateUrl: 'https://a/latest.json', checkIntervalHours: 24 })
      .on('get_update_status', { currentVersion: '1.2.2', phase: 'idle' })
      .on('get_update_logs', { lines: [] })
      .on('set_update_config', ({ config }) => config);
  });

  // Typed as an operator types it: the text, then leaving the field.
  async function typeInterval(textTyped) {
    const input = wrapper.get('.interval-input input');
    await input.setValue(textTyped);
    await input.trigger('change');
    await input.trigger('blur');
    await flushAll();
  }

  async function flushAll() {
    await settle();
    await nextTick();
  }

  it.each([
    ['169', '169', null],
    ['0.5', '0.5', null],
    ['0', '0', 24],
    ['168', '168', 168],
    ['1', '1', 1],
  ])('%j typed stays %j in the field and saves as %j', async (typed, shown, saved) => {
    await mountView();
    await showTab('update');
    await typeInterval(typed);
    expect(wrapper.get('.interval-input input').element.value).toBe(shown);
    await wrapper.get('[data-action="save-update"]').trigger('click');
    await flushAll();
    if (saved === null) {
      expect(toast.of('warning')).toEqual(['检测间隔需在 1-168 小时之间']);
      expect(bridge.count('set_update_config')).toBe(0);
    } else {
      expect(toast.of('warning')).toEqual([]);
      expect(bridge.callsOf('set_update_config')[0].args.config.checkIntervalHours).toBe(saved);
    }
  });

  it.each([
    ['1', { 'stops-down': true, 'stops-up': false }],
    ['24', { 'stops-down': false, 'stops-up': false }],
    ['168', { 'stops-down': false, 'stops-up': true }],
    ['200', { 'stops-down': false, 'stops-up': true }],
  ])('at %j the step controls stop as %j', async (typed, stops) => {
    await mountView();
    await showTab('update');
    await typeInterval(typed);
    const classes = wrapper.get('.interval-input').classes();
    for (const [name, on] of Object.entries(stops)) expect(classes.includes(name)).toBe(on);
  });
});

describe('monitoring tabs', () => {
  it('lists clients with their fallbacks and counts', async () => {
    bridge.on('load_clients', [
      { clientId: 'c-1', clientName: 'Front desk', userName: 'amy', ip: '10.0.0.2', online: true, lastSeen: 'T1' },
      { clientId: 'c-2', clientName: '', userName: '', ip: '', online: false, lastSeen: 'T2' },
    ]);
    await mountView();
    await showTab('clients');
    expect(text(wrapper.get('.monitor-summary'))).toBe('当前已收到 2 个客户端（在线 1 个）');
    const rows = wrapper.findAll('.clients-table .monitor-row:not(.monitor-header)');
    expect(rows[1].findAll('.monitor-cell').map(text)).toEqual(['未知客户端', 'c-2', '--', '离线', '--', 'T2']);
    expect(rows[0].findAll('.monitor-cell')[1].attributes('title')).toBe('c-1');
  });

  it('labels transfers and their sizes', async () => {
    bridge.on('load_transfers', [
      { time: 'T', direction: 'upload', clientName: '', ip: '', orderId: 'o1', orderLineId: 'l1', fileName: 'a.jpg', count: 1, bytes: 1536, status: 'success', message: '' },
    ]);
    await mountView();
    await showTab('transfers');
    const cells = wrapper.findAll('.transfers-table .monitor-row')[1].findAll('.monitor-cell').map(text);
    expect(cells).toEqual(['T', '上传', '未知客户端', '--', 'o1l1', 'a.jpg', '1', '1.5 KB', '成功', '']);
    expect(text(wrapper.get('.monitor-summary'))).toBe('最近 1 条传输记录');
  });

  it('shows log lines with their category labels and the line count', async () => {
    bridge.on('load_server_logs', {
      date: '2024-05-01',
      kinds: ['service', 'clean'],
      items: [
        { time: '', kind: 'clean', message: 'raw line' },
        { time: '2024-05-01 10:00:00', kind: 'service', message: '启动' },
      ],
    });
    await mountView();
    await showTab('logs');
    expect(rowsOf('.log-line')).toEqual(['-- clean raw line', '2024-05-01 10:00:00 系统服务 启动']);
    expect(wrapper.text()).toContain('共 2 行 · 每 3 秒自动刷新');
  });

  it('shows the empty texts', async () => {
    bridge.on('load_clients', []).on('load_server_logs', {}).on('load_transfers', []);
    await mountView();
    await showTab('clients');
    expect(wrapper.text()).toContain('暂无客户端连接');
    await showTab('logs');
    expect(wrapper.text()).toContain('该日期暂无日志');
    await showTab('transfers');
    expect(wrapper.text()).toContain('暂无传输记录');
  });
});

it('stops every poll when the page closes', async () => {
  bridge.on('load_clients', []);
  await mountView();
  await showTab('clients');
  wrapper.unmount();
  wrapper = null;
  bridge.reset();
  await vi.advanceTimersByTimeAsync(10000);
  expect(bridge.calls).toEqual([]);
  expect(toast.shown).toEqual([]);
});
