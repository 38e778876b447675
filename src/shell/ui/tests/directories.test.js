import { describe, expect, it } from 'vitest';
import {
  backupFailureKey,
  backupFailureText,
  backupButtonsLockHolds,
  backupLockHolds,
  backupSectionOf,
  backupSettingsOf,
  directoryRows,
  migrationFailureText,
  migrationLockHolds,
  migrationProgress,
  migrationStatusOf,
} from '../src/logic/directories.js';

function dir(id, dirType, extra = {}) {
  return { id, dirType, path: `/p/${id}`, current: false, createdAt: '2024-01-01 00:00:00', ...extra };
}

describe('directory rows', () => {
  const config = {
    photoDirectories: [
      dir('p1', 'photo', { current: true }),
      dir('d1', 'display'),
      dir('s1', 'selected'),
      dir('p2', 'raw'),
      dir('b1', ' photo'),
      dir('d2', '展厅', { current: true }),
    ],
    backupDirectories: [dir('bp', 'photo', { current: true }), dir('bd', 'display'), dir('bs', '选片')],
  };
  const rows = directoryRows(config);
  const ids = (list) => list.map((r) => r.id);

  it('puts each entry in the list of its kind, in configuration order', () => {
    expect(ids(rows.shooting)).toEqual(['p1', 'p2']);
    expect(ids(rows.showroom)).toEqual(['d1', 'd2']);
    expect(ids(rows.shootingBackup)).toEqual(['bp']);
    expect(ids(rows.selectionBackup)).toEqual(['bs']);
  });

  it('shows selected photo directories, display backups and blank-padded kinds nowhere', () => {
    const shown = Object.values(rows).flat().map((r) => r.id);
    expect(shown).not.toContain('s1');
    expect(shown).not.toContain('bd');
    expect(shown).not.toContain('b1');
  });

  it('adds the list kind and the status text to each row', () => {
    expect(rows.shooting[0]).toMatchObject({ directoryKind: 'photo', status: '当前使用文件夹' });
    expect(rows.shooting[1]).toMatchObject({ directoryKind: 'photo', status: '备用目录' });
    expect(rows.selectionBackup[0]).toMatchObject({ directoryKind: 'backup', status: '备用目录' });
  });

  it('has empty lists without a configuration', () => {
    expect(directoryRows(null)).toEqual({ shooting: [], showroom: [], shootingBackup: [], selectionBackup: [] });
  });
});

describe('migration status of a row', () => {
  it('is the first entry with the same directory id and list kind', () => {
    const statuses = [
      { taskId: 't0', directoryId: 'x', directoryKind: 'backup' },
      { taskId: 't1', directoryId: 'x', directoryKind: 'photo' },
      { taskId: 't2', directoryId: 'x', directoryKind: 'photo' },
    ];
    expect(migrationStatusOf({ id: 'x', directoryKind: 'photo' }, statuses).taskId).toBe('t1');
    expect(migrationStatusOf({ id: 'y', directoryKind: 'photo' }, statuses)).toBeNull();
  });

  it.each([
    ['running', 40, { percent: 40, resume: null }],
    ['resuming', undefined, { percent: 0, resume: null }],
    ['interrupted', 130, { percent: 100, resume: '（迁移中断，' }],
    ['failed', 10, { percent: 10, resume: '（迁移失败，' }],
    ['partial_success', 99, { percent: 99, resume: '（迁移失败，' }],
    ['success', 100, null],
    ['something', 5, null],
  ])('a %s migration at %j%% shows %j', (taskStatus, progressPercent, shown) => {
    expect(migrationProgress({ taskStatus, progressPercent })).toEqual(shown);
  });
});

describe('locks', () => {
  it.each([
    [null, false],
    [{ currentStatus: null, lastStatus: 'success' }, false],
    [{ currentStatus: 'running', lastStatus: 'success' }, true],
    [{ currentStatus: 'resuming', lastStatus: null }, true],
    [{ currentStatus: 'interrupted', lastStatus: null }, true],
    [{ currentStatus: null, lastStatus: 'failed' }, true],
    [{ currentStatus: null, lastStatus: 'partial_success' }, true],
  ])('backup status %j locks: %j', (status, locked) => {
    expect(backupLockHolds(status)).toBe(locked);
  });

  it.each([
    [[], false],
    [[{ taskStatus: 'success' }], false],
    [[{ taskStatus: 'success' }, { taskStatus: 'running' }], true],
    [[{ taskStatus: 'resuming' }], true],
    [[{ taskStatus: 'interrupted' }], true],
    [[{ taskStatus: 'failed' }], true],
    [[{ taskStatus: 'partial_success' }], true],
  ])('migration statuses %j lock: %j', (statuses, locked) => {
    expect(migrationLockHolds(statuses)).toBe(locked);
  });

  // A failed last backup leaves the way to the next one open.
  it.each([
    [null, [], false],
    [{ currentStatus: null, lastStatus: 'failed' }, [], false],
    [{ currentStatus: null, lastStatus: 'partial_success' }, [], false],
    [{ currentStatus: 'running', lastStatus: 'failed' }, [], true],
    [{ currentStatus: 'resuming', lastStatus: null }, [], true],
    [{ currentStatus: 'interrupted', lastStatus: null }, [], true],
    [{ currentStatus: null, lastStatus: 'failed' }, [{ taskStatus: 'partial_success' }], true],
    [{ currentStatus: null, lastStatus: 'success' }, [{ taskStatus: 'success' }], false],
  ])('backup status %j with migrations %j locks save and backup now: %j', (status, statuses, locked) => {
    expect(backupButtonsLockHolds(status, statuses)).toBe(locked);
  });
});

describe('failure dialogs', () => {
  it.each([
    [{ lastStatus: 'success', lastTaskId: 'a' }, null],
    [{ lastStatus: 'failed', lastTaskId: 'a', lastFinishedAt: 'T' }, 'a'],
    [{ lastStatus: 'partial_success', lastTaskId: '', lastFinishedAt: '2024-01-01 10:00:00' }, '2024-01-01 10:00:00-partial_success'],
    [{ lastStatus: 'failed', lastTaskId: null, lastFinishedAt: null }, '-failed'],
  ])('backup status %j has the failure key %j', (status, key) => {
    expect(backupFailureKey(status)).toBe(key);
  });

  it.each([
    [{ lastErrorDetail: '文件：a\n原因：b', lastMessage: 'm' }, '文件：a\n原因：b'],
    [{ lastErrorDetail: null, lastMessage: '备份部分失败' }, '备份部分失败'],
    [{ lastErrorDetail: '', lastMessage: '' }, '备份失败，未返回具体原因。'],
    [{}, '备份失败，未返回具体原因。'],
  ])('backup failure %j shows %j', (status, text) => {
    expect(backupFailureText(status)).toBe(text);
  });

  it.each([
    [{ errorDetail: '文件：a\n原因：b', message: 'm' }, '文件：a\n原因：b'],
    [{ errorDetail: null, message: '迁移失败' }, '迁移失败'],
    [{ errorDetail: '   ', message: 'm' }, '   '],
    [{ errorDetail: null, message: null }, '迁移失败，未返回具体原因。'],
  ])('migration failure %j shows %j', (status, text) => {
    expect(migrationFailureText(status)).toBe(text);
  });
});

describe('backup form', () => {
  it.each([
    [['photo', 'selected'], true, true],
    [['raw'], true, false],
    [['选片'], false, true],
    [[' photo', 'x'], false, false],
    [[], false, false],
  ])('types %j tick photo %j and selection %j', (types, photo, selection) => {
    const form = backupSettingsOf({ backup: { enabled: false, types, time: '03:30', shutdownAfterFinished: false } });
    expect(form).toEqual({
      autoBackup: false,
      backupPhoto: photo,
      backupSelection: selection,
      shutdownAfterFinished: false,
      time: '03:30',
    });
  });

  it('takes 12:00 for an empty time', () => {
    expect(backupSettingsOf({ backup: { enabled: true, types: [], time: '', shutdownAfterFinished: true } }).time).toBe(
      '12:00',
    );
  });

  it.each([
    [true, true, ['photo', 'selected']],
    [false, true, ['selected']],
    [true, false, ['photo']],
    [false, false, []],
  ])('photo %j and selection %j save the types %j', (backupPhoto, backupSelection, types) => {
    const section = backupSectionOf({ autoBackup: true, backupPhoto, backupSelection, time: '01:00', shutdownAfterFinished: false });
    expect(JSON.stringify(section)).toBe(
      JSON.stringify({ enabled: true, types, time: '01:00', shutdownAfterFinished: false }),
    );
  });
});
