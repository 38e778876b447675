// Rules of the directory and backup tabs that do not depend on the view's
// timers: which rows are shown, which states lock the buttons, and what the
// failure dialogs show.
import { clampPercent, directoryKindOf, firstText, hasText } from './format.js';

function rowsOf(entries, directoryKind, kind) {
  return (entries ?? [])
    .filter((entry) => directoryKindOf(entry.dirType) === kind)
    .map((entry) => ({
      ...entry,
      directoryKind,
      status: entry.current ? '当前使用文件夹' : '备用目录',
    }));
}

// Photo directories of the kind `selected` and backup directories of the kind
// `display` have no list: the page cannot manage them.
export function directoryRows(config) {
  return {
    shooting: rowsOf(config?.photoDirectories, 'photo', 'photo'),
    showroom: rowsOf(config?.photoDirectories, 'photo', 'display'),
    shootingBackup: rowsOf(config?.backupDirectories, 'backup', 'photo'),
    selectionBackup: rowsOf(config?.backupDirectories, 'backup', 'selected'),
  };
}

export function migrationStatusOf(row, statuses) {
  return (
    (statuses ?? []).find(
      (s) => s.directoryId === row.id && s.directoryKind === row.directoryKind,
    ) ?? null
  );
}

// States in which a migration holds its directory and every "迁移" button.
const MIGRATION_HOLDING = ['running', 'resuming', 'interrupted', 'failed', 'partial_success'];
const MIGRATION_FAILED = ['failed', 'partial_success'];
const BACKUP_UNFINISHED = ['running', 'resuming', 'interrupted'];
const BACKUP_FAILED = ['failed', 'partial_success'];

export function migrationHolds(status) {
  return MIGRATION_HOLDING.includes(status?.taskStatus);
}

export function migrationFailed(status) {
  return MIGRATION_FAILED.includes(status?.taskStatus);
}

export function migrationLockHolds(statuses) {
  return (statuses ?? []).some(migrationHolds);
}

export function backupInProgress(status) {
  return BACKUP_UNFINISHED.includes(status?.currentStatus);
}

export function backupLockHolds(status) {
  return backupInProgress(status) || BACKUP_FAILED.includes(status?.lastStatus);
}

// "保存设置" and "立即备份" are how the operator gets past a failed backup (it
// cannot be resumed, and nothing else may ever back up again): only an
// unfinished backup or a migration that holds its directory disables them.
export function backupButtonsLockHolds(backupStatus, migrationStatuses) {
  return backupInProgress(backupStatus) || migrationLockHolds(migrationStatuses);
}

// The key that tells one failed backup from the next: its task id, or for an
// older record without one, its end time and status.
export function backupFailureKey(status) {
  if (!BACKUP_FAILED.includes(status?.lastStatus)) return null;
  if (hasText(status.lastTaskId)) return status.lastTaskId;
  return `${status.lastFinishedAt ?? ''}-${status.lastStatus}`;
}

export function backupFailureText(status) {
  return firstText([status.lastErrorDetail, status.lastMessage], '备份失败，未返回具体原因。');
}

export function migrationFailureText(status) {
  return firstText([status.errorDetail, status.message], '迁移失败，未返回具体原因。');
}

// The backup form's settings as the configuration's `backup` section gives them.
export function backupSettingsOf(config) {
  const backup = config?.backup ?? {};
  const kinds = (backup.types ?? []).map(directoryKindOf);
  return {
    autoBackup: backup.enabled,
    backupPhoto: kinds.includes('photo'),
    backupSelection: kinds.includes('selected'),
    shutdownAfterFinished: backup.shutdownAfterFinished,
    time: hasText(backup.time) ? backup.time : '12:00',
  };
}

// The `backup` section to save from the form, keys in the configuration's order.
export function backupSectionOf(form) {
  const types = [];
  if (form.backupPhoto) types.push('photo');
  if (form.backupSelection) types.push('selected');
  return {
    enabled: form.autoBackup,
    types,
    time: form.time,
    shutdownAfterFinished: form.shutdownAfterFinished,
  };
}

// What a row shows of its migration: the progress while the migration holds
// the directory, and which resume link goes with it.
export function migrationProgress(status) {
  if (!migrationHolds(status)) return null;
  let resume = null;
  if (migrationFailed(status)) resume = '（迁移失败，';
  else if (status.taskStatus === 'interrupted') resume = '（迁移中断，';
  return { percent: clampPercent(status.progressPercent), resume };
}
