import { describe, expect, it } from 'vitest';
import {
  backupStatusLabel,
  clampPercent,
  directoryKindOf,
  formatBytes,
  localDateString,
  logKindLabel,
  transferDirectionLabel,
  transferStatusLabel,
} from '../src/logic/format.js';

describe('page kind rule', () => {
  it.each([
    ['photo', 'photo'],
    ['raw', 'photo'],
    ['拍照', 'photo'],
    ['selected', 'selected'],
    ['selection', 'selected'],
    ['选片', 'selected'],
    ['display', 'display'],
    ['gallery', 'display'],
    ['展厅', 'display'],
    [' photo', null],
    ['photo ', null],
    ['Photo', null],
    ['', null],
    [undefined, null],
  ])('%j is the kind %j (no trimming, exact letters)', (text, kind) => {
    expect(directoryKindOf(text)).toBe(kind);
  });
});

describe('progress', () => {
  it.each([
    [undefined, 0],
    [null, 0],
    [0, 0],
    [55, 55],
    [100, 100],
    [250, 100],
    [-3, 0],
  ])('%j shows as %j', (value, shown) => {
    expect(clampPercent(value)).toBe(shown);
  });
});

describe('transfer sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1073741824 + 1073741824 / 4, '5.25 GB'],
    [null, '0 B'],
    ['not a number', '0 B'],
    [undefined, '0 B'],
  ])('%j bytes show as %j', (bytes, shown) => {
    expect(formatBytes(bytes)).toBe(shown);
  });
});

describe('labels', () => {
  it.each([
    ['success', '已完成'],
    ['failed', '失败'],
    ['partial_success', '部分失败'],
    ['interrupted', 'interrupted'],
    [null, '--'],
    [undefined, '--'],
  ])('last backup status %j reads %j', (status, label) => {
    expect(backupStatusLabel(status)).toBe(label);
  });

  it.each([
    ['service', '系统服务'],
    ['backup', '照片备份'],
    ['migration', '目录迁移'],
    ['update', '自动更新'],
    ['tray', '托盘操作'],
    ['clean', 'clean'],
    ['variant', 'variant'],
  ])('log category %j reads %j', (kind, label) => {
    expect(logKindLabel(kind)).toBe(label);
  });

  it.each([
    ['upload', '上传'],
    ['export', '导出'],
    ['download', '下载'],
    ['sideways', 'sideways'],
  ])('transfer direction %j reads %j', (direction, label) => {
    expect(transferDirectionLabel(direction)).toBe(label);
  });

  it.each([
    ['success', '成功'],
    ['failed', '失败'],
    ['running', '进行中'],
    ['queued', 'queued'],
  ])('transfer status %j reads %j', (status, label) => {
    expect(transferStatusLabel(status)).toBe(label);
  });
});

it('writes the local date as YYYY-MM-DD', () => {
  expect(localDateString(new Date(2024, 0, 5, 23, 59))).toBe('2024-01-05');
});
