// Display rules shared by the settings view's tabs.

// The page's own kind rule: exact texts only, no trimming, so an entry whose
// stored kind carries blanks shows in no list.
const KIND_NAMES = {
  photo: ['photo', 'raw', '拍照'],
  selected: ['selected', 'selection', '选片'],
  display: ['display', 'gallery', '展厅'],
};

export function directoryKindOf(text) {
  for (const [kind, names] of Object.entries(KIND_NAMES)) {
    if (names.includes(text)) return kind;
  }
  return null;
}

export function clampPercent(value) {
  const n = Number(value ?? 0);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// A list answer, or an empty list for anything else (a missing answer).
export function listOf(answer) {
  return Array.isArray(answer) ? answer : [];
}

export function hasText(value) {
  return typeof value === 'string' && value !== '';
}

// First non-empty text of the candidates, else the fallback.
export function firstText(candidates, fallback) {
  for (const c of candidates) if (hasText(c)) return c;
  return fallback;
}

const BACKUP_STATUS_LABELS = { success: '已完成', failed: '失败', partial_success: '部分失败' };

export function backupStatusLabel(status) {
  if (!hasText(status)) return '--';
  return BACKUP_STATUS_LABELS[status] ?? status;
}

const LOG_KIND_LABELS = {
  service: '系统服务',
  backup: '照片备份',
  migration: '目录迁移',
  update: '自动更新',
  tray: '托盘操作',
};

export function logKindLabel(kind) {
  return LOG_KIND_LABELS[kind] ?? kind;
}

const DIRECTION_LABELS = { upload: '上传', export: '导出', download: '下载' };

export function transferDirectionLabel(direction) {
  return DIRECTION_LABELS[direction] ?? direction;
}

const TRANSFER_STATUS_LABELS = { success: '成功', failed: '失败', running: '进行中' };

export function transferStatusLabel(status) {
  return TRANSFER_STATUS_LABELS[status] ?? status;
}

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

export function formatBytes(bytes) {
  const asNumber = Number(bytes);
  const n = Number.isFinite(asNumber) ? asNumber : 0;
  if (n < KIB) return `${n} B`;
  if (n < MIB) return `${(n / KIB).toFixed(1)} KB`;
  if (n < GIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${(n / GIB).toFixed(2)} GB`;
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

// The local date as "YYYY-MM-DD".
export function localDateString(date = new Date()) {
  return `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`;
}
