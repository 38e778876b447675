import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle } from './support/fakeBridge.js';
import { backupStatus, migration, serverConfig, startedView } from './support/fixtures.js';

let page;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  page?.close();
  page = null;
  vi.useRealTimers();
});

async function seconds(n) {
  await vi.advanceTimersByTimeAsync(n * 1000);
}

function rowOf(view, id) {
  return Object.values(view.rows.value).flat().find((r) => r.id === id);
}

describe('page start', () => {
  it('loads the configuration under the overlay and fills the backup form from it', async () => {
    const config = serverConfig({
      backup: { enabled: false, types: ['selected'], time: '', shutdownAfterFinished: false },
    });
    page = startedView({ config, start: false });
    page.bridge.hold('load_photo_server_config');
    page.view.start();
    expect(page.view.state.loadingCount).toBe(1);
    page.bridge.release('load_photo_server_config');
    await page.ready();
    expect(page.view.state.loadingCount).toBe(0);
    expect(page.view.state.config).toEqual(config);
    expect(page.view.state.backupForm).toMatchObject({
      autoBackup: false,
      backupPhoto: false,
      backupSelection: true,
      shutdownAfterFinished: false,
      time: '12:00',
      type: 'photo',
      path: '',
    });
  });

  it('shows a failed load as an error toast and ends the overlay', async () => {
    page = startedView({ start: false });
    page.bridge.fail('load_photo_server_config', '读取配置失败');
    page.view.start();
    await page.ready();
    expect(page.toast.of('error')).toEqual(['读取配置失败']);
    expect(page.view.state.loadingCount).toBe(0);
    expect(page.view.state.config).toBeNull();
  });

  it('does not touch the forms type and path when a configuration is applied', async () => {
    page = startedView({ start: false });
    page.view.state.backupForm.type = 'selected';
    page.view.state.backupForm.path = '/x';
    page.view.start();
    await page.ready();
    expect(page.view.state.backupForm).toMatchObject({ type: 'selected', path: '/x' });
  });
});

describe('migration status poll', () => {
  it('reads at once and every second on every tab, and a failed read toasts every time', async () => {
    page = startedView();
    await page.ready();
    expect(page.bridge.count('load_migration_statuses')).toBe(1);
    page.view.selectTab('transfers');
    await seconds(2);
    expect(page.bridge.count('load_migration_statuses')).toBe(3);
    page.view.state.migrationStatuses = [migration('t', 'p1', 'running')];
    page.bridge.fail('load_migration_statuses', '解析数据失败: x');
    await seconds(3);
    expect(page.toast.of('error')).toEqual(['解析数据失败: x', '解析数据失败: x', '解析数据失败: x']);
    expect(page.view.state.migrationStatuses).toHaveLength(1);
  });

  it('sends no new read while the last one has not answered', async () => {
    page = startedView();
    await page.ready();
    page.bridge.hold('load_migration_statuses');
    await seconds(1);
    await seconds(5);
    expect(page.bridge.count('load_migration_statuses')).toBe(2);
    page.bridge.release('load_migration_statuses');
    await settle();
    await seconds(1);
    expect(page.bridge.count('load_migration_statuses')).toBe(3);
  });

  it('stops when the page closes', async () => {
    page = startedView();
    await page.ready();
    page.view.stop();
    await seconds(5);
    expect(page.bridge.count('load_migration_statuses')).toBe(1);
  });

  it('opens the failure dialog once for the first failed migration, by task id', async () => {
    page = startedView({ start: false });
    const statuses = [
      migration('ok', 'p2', 'running'),
      migration('t1', 'p1', 'failed', { errorDetail: '文件：a.jpg\n原因：校验失败', message: '迁移失败' }),
      migration('t2', 'd1', 'partial_success', { message: '部分失败' }),
    ];
    page.bridge.on('load_migration_statuses', () => statuses);
    page.view.start();
    await page.ready();
    const failure = page.view.state.migrationFailure;
    expect(failure).toMatchObject({ visible: true, text: '文件：a.jpg\n原因：校验失败', lastTaskId: 't1' });
    page.view.closeMigrationFailure();
    await seconds(3);
    expect(failure.visible).toBe(false);

    statuses.splice(1, 1, migration('t3', 'p1', 'failed'));
    await seconds(1);
    expect(failure).toMatchObject({ visible: true, text: '迁移失败，未返回具体原因。', lastTaskId: 't3' });
  });

  it('reloads the configuration silently once for each newly seen success', async () => {
    page = startedView({ start: false });
    const statuses = [migration('s1', 'p1', 'success'), migration('s0', 'p2', 'success')];
    page.bridge.on('load_migration_statuses', () => statuses);
    page.view.start();
    await page.ready();
    // the start's own load, then one reload for the successes seen at start
    expect(page.bridge.count('load_photo_server_config')).toBe(2);
    await seconds(3);
    expect(page.bridge.count('load_photo_server_config')).toBe(2);

    page.bridge.hold('load_photo_server_config');
    statuses.unshift(migration('s2', 'd1', 'success'));
    await seconds(1);
    expect(page.bridge.count('load_photo_server_config')).toBe(3);
    expect(page.view.state.loadingCount).toBe(0);
    page.bridge.release('load_photo_server_config');
    await settle();
  });

  it('shows a failed silent reload as an error toast', async () => {
    page = startedView({ start: false });
    page.bridge.on('load_migration_statuses', [migration('s1', 'p1', 'success')]);
    let loads = 0;
    page.bridge.on('load_photo_server_config', () => {
      loads += 1;
      if (loads > 1) throw new Error('配置读取失败');
      return serverConfig();
    });
    page.view.start();
    await page.ready();
    expect(page.toast.of('error')).toEqual(['配置读取失败']);
  });
});

describe('backup status poll', () => {
  it('runs only while the backup tab is shown and is never started twice', async () => {
    page = startedView();
    await seconds(3);
    expect(page.bridge.count('load_backup_status')).toBe(0);
    page.view.selectTab('backup');
    expect(page.bridge.count('load_backup_status')).toBe(1);
    page.view.selectTab('backup');
    await seconds(2);
    expect(page.bridge.count('load_backup_status')).toBe(3);
    page.view.selectTab('photo');
    await seconds(3);
    expect(page.bridge.count('load_backup_status')).toBe(3);
    page.view.selectTab('backup');
    page.view.polls.backup.start(() => {});
    await seconds(1);
    expect(page.bridge.count('load_backup_status')).toBe(5);
  });

  it('opens the backup failure dialog once per failure key', async () => {
    page = startedView();
    let status = backupStatus({ lastTaskId: 'b1', lastStatus: 'failed', lastMessage: '备份失败', lastErrorDetail: null });
    page.bridge.on('load_backup_status', () => status);
    page.view.selectTab('backup');
    await settle();
    const failure = page.view.state.backupFailure;
    expect(failure).toMatchObject({ visible: true, text: '备份失败', lastKey: 'b1' });
    page.view.closeBackupFailure();
    await seconds(2);
    expect(failure.visible).toBe(false);

    status = backupStatus({ lastTaskId: '', lastFinishedAt: '2024-05-02 12:00:00', lastStatus: 'partial_success' });
    await seconds(1);
    expect(failure).toMatchObject({
      visible: true,
      text: '备份失败，未返回具体原因。',
      lastKey: '2024-05-02 12:00:00-partial_success',
    });
  });

  it('toasts every failed read and keeps the last status', async () => {
    page = startedView();
    page.view.selectTab('backup');
    await settle();
    page.bridge.fail('load_backup_status', '读取数据失败: x');
    await seconds(2);
    expect(page.toast.of('error')).toEqual(['读取数据失败: x', '读取数据失败: x']);
    expect(page.view.state.backupStatus).toEqual(backupStatus());
  });
});

describe('locks', () => {
  it.each([
    ['a failed last backup', backupStatus({ lastStatus: 'failed', lastTaskId: 'x' })],
    ['a partly failed last backup', backupStatus({ lastStatus: 'partial_success', lastTaskId: 'x' })],
  ])('%s keeps every migrate disabled but lets the operator save and back up again', async (_, status) => {
    page = startedView({ start: false });
    page.bridge.on('load_backup_status', status).on('load_migration_statuses', []);
    page.bridge.on('load_photo_server_config', () => serverConfig());
    page.bridge.on('save_photo_server_config', ({ config }) => config);
    page.bridge.on('start_backup_now', backupStatus({ currentStatus: 'running', lastStatus: status.lastStatus }));
    page.view.start();
    page.view.selectTab('backup');
    await page.ready();
    expect(page.view.state.backupFailure.visible).toBe(true);
    expect(page.view.pageLock.value).toBe(true);
    expect(page.view.backupButtonsLock.value).toBe(false);
    await page.view.startMigration(rowOf(page.view, 'p2'));
    expect(page.view.migrateDisabled(rowOf(page.view, 'p1'))).toBe(true);
    expect(page.bridge.count('choose_directory')).toBe(0);
    await page.view.saveBackupSettings();
    expect(page.bridge.count('save_photo_server_config')).toBe(1);
    await page.view.backupNow();
    expect(page.bridge.count('start_backup_now')).toBe(1);
    // The backup it started holds both buttons until it ends.
    expect(page.view.backupButtonsLock.value).toBe(true);
  });

  it.each([
    ['an interrupted backup', backupStatus({ currentStatus: 'interrupted', interrupted: true }), []],
    ['a failed migration', backupStatus(), [migration('m', 'zz', 'failed')]],
    ['an interrupted migration', backupStatus(), [migration('m', 'zz', 'interrupted')]],
  ])('%s keeps save, backup now and every migrate disabled', async (_, status, statuses) => {
    page = startedView({ start: false });
    page.bridge.on('load_backup_status', status).on('load_migration_statuses', statuses);
    page.view.start();
    page.view.selectTab('backup');
    await page.ready();
    expect(page.view.pageLock.value).toBe(true);
    expect(page.view.backupButtonsLock.value).toBe(true);
    await page.view.saveBackupSettings();
    await page.view.backupNow();
    await page.view.startMigration(rowOf(page.view, 'p2'));
    for (const command of ['save_photo_server_config', 'start_backup_now', 'choose_directory']) {
      expect(page.bridge.count(command)).toBe(0);
    }
    expect(page.view.migrateDisabled(rowOf(page.view, 'p1'))).toBe(true);
  });

  it('disables "迁移" on a row whose own migration holds it, and nowhere once it succeeded', async () => {
    page = startedView({ start: false });
    const statuses = [migration('m', 'p1', 'running')];
    page.bridge.on('load_migration_statuses', () => statuses);
    page.view.start();
    await page.ready();
    expect(page.view.migrateDisabled(rowOf(page.view, 'p1'))).toBe(true);
    statuses[0] = migration('m', 'p1', 'success');
    await seconds(1);
    expect(page.view.migrateDisabled(rowOf(page.view, 'p1'))).toBe(false);
    expect(page.view.migrateDisabled(rowOf(page.view, 'p2'))).toBe(false);
  });
});

describe('saving the backup settings', () => {
  it('re-reads the configuration and replaces only its backup section with the form at the press', async () => {
    page = startedView();
    await page.ready();
    const newer = serverConfig({ update: { enabled: false, updateUrl: 'https://elsewhere/latest.json', checkIntervalHours: 6 } });
    page.bridge.on('load_photo_server_config', () => newer);
    page.bridge.on('save_photo_server_config', ({ config }) => config);
    Object.assign(page.view.state.backupForm, {
      autoBackup: false,
      backupPhoto: false,
      backupSelection: true,
      time: '23:15',
      shutdownAfterFinished: false,
    });
    page.bridge.hold('load_photo_server_config');
    const saving = page.view.saveBackupSettings();
    page.view.state.backupForm.time = '01:00';
    page.bridge.release('load_photo_server_config');
    await saving;

    const [{ args }] = page.bridge.callsOf('save_photo_server_config');
    expect(JSON.stringify(args.config)).toBe(
      JSON.stringify({
        ...newer,
        backup: { enabled: false, types: ['selected'], time: '23:15', shutdownAfterFinished: false },
      }),
    );
    expect(page.toast.of('success')).toEqual(['保存成功']);
    expect(page.view.state.config.update.checkIntervalHours).toBe(6);
    expect(page.view.state.backupForm.time).toBe('23:15');
  });

  it('sends an empty type list with both types off', async () => {
    page = startedView();
    await page.ready();
    page.bridge.on('save_photo_server_config', ({ config }) => config);
    Object.assign(page.view.state.backupForm, { backupPhoto: false, backupSelection: false });
    await page.view.saveBackupSettings();
    expect(page.bridge.callsOf('save_photo_server_config')[0].args.config.backup.types).toEqual([]);
  });

  it('saves nothing before a configuration was received', async () => {
    page = startedView({ start: false });
    await page.view.saveBackupSettings();
    expect(page.bridge.calls).toEqual([]);
  });

  it('saves nothing when the re-read fails', async () => {
    page = startedView();
    await page.ready();
    page.bridge.fail('load_photo_server_config', '读取失败');
    await page.view.saveBackupSettings();
    expect(page.bridge.count('save_photo_server_config')).toBe(0);
    expect(page.toast.of('error')).toEqual(['读取失败']);
  });

  it('keeps what the operator set when the save fails', async () => {
    page = startedView();
    await page.ready();
    page.bridge.fail('save_photo_server_config', '写入配置失败: 磁盘已满');
    page.view.state.backupForm.time = '05:05';
    await page.view.saveBackupSettings();
    expect(page.toast.of('error')).toEqual(['写入配置失败: 磁盘已满']);
    expect(page.view.state.backupForm.time).toBe('05:05');
  });
});

describe('backup actions', () => {
  it('"立即备份" shows the answer as the status and a success toast', async () => {
    page = startedView();
    await page.ready();
    const running = backupStatus({ running: true, currentStatus: 'running', taskId: 'n1' });
    page.bridge.on('start_backup_now', running);
    await page.view.backupNow();
    expect(page.view.state.backupStatus).toEqual(running);
    expect(page.toast.of('success')).toEqual(['已开始备份']);
  });

  it('resuming a backup needs a task id and sends it', async () => {
    page = startedView();
    await page.ready();
    await page.view.resumeBackup();
    expect(page.toast.of('warning')).toEqual(['备份任务不存在']);
    expect(page.bridge.count('resume_backup_task')).toBe(0);

    page.view.state.backupStatus = backupStatus({ currentStatus: 'interrupted', interrupted: true, taskId: 'i1' });
    const resumed = backupStatus({ currentStatus: 'resuming', running: true, taskId: 'i1' });
    page.bridge.on('resume_backup_task', resumed);
    await page.view.resumeBackup();
    expect(page.bridge.callsOf('resume_backup_task')[0].args).toEqual({ taskId: 'i1' });
    expect(page.view.state.backupStatus).toEqual(resumed);
  });
});

describe('directories', () => {
  it('adds a directory with the form as shown, then empties the path', async () => {
    page = startedView();
    await page.ready();
    const after = serverConfig();
    page.bridge.on('add_photo_directory', after);
    page.view.state.photoForm.type = 'display';
    page.view.state.photoForm.path = '  /new/place ';
    await page.view.addDirectory('photo');
    expect(page.bridge.callsOf('add_photo_directory')[0].args).toEqual({ dirType: 'display', path: '  /new/place ' });
    expect(page.view.state.photoForm.path).toBe('');
    expect(page.toast.of('success')).toEqual(['添加成功']);
  });

  it('refuses a blank path without sending anything, and keeps the path after a failed add', async () => {
    page = startedView();
    await page.ready();
    page.view.state.backupForm.path = '   ';
    await page.view.addDirectory('backup');
    expect(page.toast.of('warning')).toEqual(['请输入文件夹路径']);
    expect(page.bridge.count('add_backup_directory')).toBe(0);

    page.bridge.fail('add_backup_directory', '照片类型不能为空');
    page.view.state.backupForm.path = '/b';
    await page.view.addDirectory('backup');
    expect(page.toast.of('error')).toEqual(['照片类型不能为空']);
    expect(page.view.state.backupForm.path).toBe('/b');
  });

  it('puts a chosen folder into the form of its tab, and a cancelled picker changes nothing', async () => {
    page = startedView();
    await page.ready();
    page.bridge.on('choose_directory', '/picked');
    await page.view.chooseFolder('backup');
    expect(page.view.state.backupForm.path).toBe('/picked');
    expect(page.view.state.photoForm.path).toBe('');
    page.bridge.on('choose_directory', null);
    await page.view.chooseFolder('backup');
    expect(page.view.state.backupForm.path).toBe('/picked');
    expect(page.toast.shown).toEqual([]);
  });

  it.each([
    ['p2', 'remove_photo_directory'],
    ['b2', 'remove_backup_directory'],
  ])('deletes row %s at once with %s and shows the path in a notice', async (id, command) => {
    page = startedView();
    await page.ready();
    page.bridge.on(command, serverConfig());
    const row = rowOf(page.view, id);
    await page.view.deleteDirectory(row);
    expect(page.bridge.callsOf(command)[0].args).toEqual({ id });
    expect(page.view.state.notice).toEqual({ visible: true, kind: 'delete', text: row.path });
  });

  it('sets a directory current with its list kind, from a row or from the context menu', async () => {
    page = startedView();
    await page.ready();
    page.bridge.on('set_current_directory', serverConfig());
    await page.view.setCurrentDirectory(rowOf(page.view, 'p2'));
    expect(page.view.state.notice).toEqual({ visible: true, kind: 'set-current', text: '/studio/shoot2' });

    page.view.openContextMenu(rowOf(page.view, 'b1'), 10, 20);
    await page.view.contextSetCurrent();
    expect(page.bridge.callsOf('set_current_directory').map((c) => c.args)).toEqual([
      { id: 'p2', directoryKind: 'photo' },
      { id: 'b1', directoryKind: 'backup' },
    ]);
    expect(page.view.state.contextMenu.visible).toBe(false);
  });

  it('keeps the context menu open when its action fails', async () => {
    page = startedView();
    await page.ready();
    page.bridge.fail('open_directory', '打开目录失败: x');
    page.view.openContextMenu(rowOf(page.view, 'p1'), 1, 2);
    await page.view.contextOpenDirectory();
    expect(page.view.state.contextMenu.visible).toBe(true);
    expect(page.toast.of('error')).toEqual(['打开目录失败: x']);

    page.bridge.on('open_directory', null);
    await page.view.contextOpenDirectory();
    expect(page.bridge.callsOf('open_directory').at(-1).args).toEqual({ path: '/studio/shoot' });
    expect(page.view.state.contextMenu.visible).toBe(false);
  });

  it('"刷新显示" closes the menu, reloads under the overlay and on the backup tab reads the backup status', async () => {
    page = startedView();
    await page.ready();
    page.view.selectTab('backup');
    await settle();
    const reads = page.bridge.count('load_backup_status');
    page.view.openContextMenu(rowOf(page.view, 'b1'), 5, 6);
    page.bridge.hold('load_photo_server_config');
    const refreshing = page.view.contextRefresh();
    expect(page.view.state.contextMenu.visible).toBe(false);
    expect(page.view.state.loadingCount).toBe(1);
    page.bridge.release('load_photo_server_config');
    await refreshing;
    expect(page.bridge.count('load_backup_status')).toBe(reads + 1);
  });
});

describe('migrations', () => {
  it('asks for a target, starts the migration and shows its notice', async () => {
    page = startedView();
    await page.ready();
    const statuses = [migration('m1', 'p2', 'running')];
    page.bridge.on('choose_directory', '/new/shoot').on('start_directory_migration', statuses);
    page.view.openContextMenu(rowOf(page.view, 'p1'), 1, 1);
    await page.view.startMigration(rowOf(page.view, 'p2'));
    expect(page.view.state.contextMenu.visible).toBe(false);
    expect(page.bridge.callsOf('start_directory_migration')[0].args).toEqual({
      id: 'p2',
      directoryKind: 'photo',
      targetPath: '/new/shoot',
    });
    expect(page.view.state.migrationStatuses).toEqual(statuses);
    expect(page.view.state.notice).toEqual({ visible: true, kind: 'migration', text: '点击迁移进度查看' });
  });

  it('ends silently when the picker is cancelled', async () => {
    page = startedView();
    await page.ready();
    page.bridge.on('choose_directory', null);
    await page.view.startMigration(rowOf(page.view, 'p2'));
    expect(page.bridge.count('start_directory_migration')).toBe(0);
    expect(page.toast.shown).toEqual([]);
    expect(page.view.state.notice.visible).toBe(false);
  });

  it('resumes the row migration by its task id, or warns without one', async () => {
    page = startedView();
    await page.ready();
    await page.view.resumeMigration(rowOf(page.view, 'p1'));
    expect(page.toast.of('warning')).toEqual(['迁移任务不存在']);

    page.view.state.migrationStatuses = [migration('m9', 'p1', 'failed')];
    const after = [migration('m9', 'p1', 'resuming')];
    page.bridge.on('resume_directory_migration', after);
    await page.view.resumeMigration(rowOf(page.view, 'p1'));
    expect(page.bridge.callsOf('resume_directory_migration')[0].args).toEqual({ taskId: 'm9' });
    expect(page.view.state.migrationStatuses).toEqual(after);
  });
});

describe('tabs', () => {
  it('a tab click closes the context menu', async () => {
    page = startedView();
    await page.ready();
    page.view.openContextMenu(rowOf(page.view, 'p1'), 1, 1);
    page.view.selectTab('photo');
    expect(page.view.state.contextMenu.visible).toBe(false);
  });

  it('entering the network tab loads the information and the firewall side by side', async () => {
    page = startedView();
    await page.ready();
    page.bridge.hold('get_network_info');
    page.bridge.on('get_network_info', { hostname: 'h' }).on('check_firewall', { ruleExists: true });
    page.view.selectTab('network');
    await settle();
    expect(page.bridge.count('check_firewall')).toBe(1);
    expect(page.view.network.state.busy.info).toBe(true);
    page.bridge.release('get_network_info');
    await settle();
    expect(page.view.network.state.info).toEqual({ hostname: 'h' });
  });

  it('entering the update tab reads the settings, the status and 20 log lines', async () => {
    page = startedView();
    await page.ready();
    page.bridge
      .on('get_update_config', { enabled: true, updateUrl: '', checkIntervalHours: 0 })
      .on('get_update_status', { phase: 'idle' })
      .on('get_update_logs', { lines: ['a'] });
    page.view.selectTab('update');
    await settle();
    expect(page.bridge.callsOf('get_update_logs')[0].args).toEqual({ limit: 20 });
    expect(page.bridge.count('get_update_status')).toBe(1);
    expect(page.bridge.count('get_update_config')).toBe(1);
  });

  it('the monitoring tabs share one three-second timer', async () => {
    page = startedView();
    await page.ready();
    page.bridge.on('load_clients', []).on('load_server_logs', { date: 'd', kinds: [], items: [] }).on('load_transfers', []);
    page.view.selectTab('clients');
    expect(page.bridge.count('load_clients')).toBe(1);
    await seconds(6);
    expect(page.bridge.count('load_clients')).toBe(3);
    page.view.selectTab('transfers');
    await seconds(3);
    expect(page.bridge.count('load_clients')).toBe(3);
    expect(page.bridge.callsOf('load_transfers').map((c) => c.args)).toEqual([{ limit: 200 }, { limit: 200 }]);
    page.view.selectTab('photo');
    await seconds(9);
    expect(page.bridge.count('load_transfers')).toBe(2);
    expect(page.bridge.count('load_server_logs')).toBe(0);
  });

  it('the logs tab reads again at once when its date or category changes, only while shown', async () => {
    page = startedView();
    await page.ready();
    const monitoring = page.view.monitoring;
    page.bridge.on('load_server_logs', (args) => ({ date: args.date, kinds: ['service'], items: [] }));
    monitoring.state.logDate = '2024-01-01';
    await settle();
    expect(page.bridge.count('load_server_logs')).toBe(0);

    page.view.selectTab('logs');
    expect(page.bridge.callsOf('load_server_logs')[0].args).toEqual({ date: '2024-01-01', kind: 'all', limit: 2000 });
    monitoring.state.logKind = 'service';
    await settle();
    expect(page.bridge.callsOf('load_server_logs')[1].args).toEqual({ date: '2024-01-01', kind: 'service', limit: 2000 });
    monitoring.state.logDate = '2024-01-02';
    await settle();
    expect(page.bridge.count('load_server_logs')).toBe(3);
  });

  it('the log date starts as today', () => {
    vi.setSystemTime(new Date(2025, 2, 9, 23, 30));
    page = startedView({ start: false });
    expect(page.view.monitoring.state.logDate).toBe('2025-03-09');
  });

  it('monitoring reads fail silently and keep the last lists', async () => {
    page = startedView();
    await page.ready();
    page.bridge.on('load_clients', [{ clientId: 'c' }]);
    page.view.selectTab('clients');
    await settle();
    page.bridge.fail('load_clients', 'x');
    await seconds(3);
    expect(page.view.monitoring.state.clients).toEqual([{ clientId: 'c' }]);
    expect(page.toast.shown).toEqual([]);
  });

  it('drops a log answer for a date that is no longer chosen', async () => {
    page = startedView();
    await page.ready();
    const monitoring = page.view.monitoring;
    page.bridge.on('load_server_logs', (args) => ({
      date: args.date,
      kinds: ['service'],
      items: [{ time: '', kind: 'service', message: args.date }],
    }));
    monitoring.state.logDate = '2024-01-01';
    page.bridge.hold('load_server_logs');
    page.view.selectTab('logs');
    await settle();
    page.bridge.release('load_server_logs');
    monitoring.state.logDate = '2024-01-02';
    await settle();
    expect(monitoring.state.logItems.map((i) => i.message)).toEqual(['2024-01-02']);
  });
});
