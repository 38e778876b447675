// Server documents as the commands answer them, small enough to read in a test.
import { effectScope } from 'vue';
import { errorText, invoke } from '../../src/bridge/core.js';
import { createSettingsView } from '../../src/logic/settingsView.js';
import { installFakeBridge, recordingToast, settle } from './fakeBridge.js';

export const DEFAULT_URL = 'https://updates.ruk-photo.invalid/updater/photo-server/latest.json';

export function directory(id, dirType, path, current = false) {
  return { id, dirType, path, current, createdAt: '2024-05-01 09:00:00' };
}

// A configuration in the server's key order.
export function serverConfig(overrides = {}) {
  return {
    bindHost: '0.0.0.0',
    port: 18765,
    accessToken: '',
    photoDirectories: [
      directory('p1', 'photo', '/studio/shoot', true),
      directory('p2', 'photo', '/studio/shoot2'),
      directory('d1', 'display', '/studio/showroom', true),
    ],
    backupDirectories: [directory('b1', 'photo', '/backup/shoot', true), directory('b2', 'selected', '/backup/pick', true)],
    backup: { enabled: true, types: ['photo'], time: '12:00', shutdownAfterFinished: true },
    limits: { transferConcurrency: 4, imageWorkerConcurrency: 2 },
    update: { enabled: true, updateUrl: DEFAULT_URL, checkIntervalHours: 24 },
    cleanup: { enabled: false, keepHours: 72, hour: 2 },
    concurrency: { maxUploadConcurrency: 8 },
    updateDefaultOnMigrated: true,
    ...overrides,
  };
}

export function backupStatus(overrides = {}) {
  return {
    lastTaskId: null,
    lastFinishedAt: null,
    lastStatus: null,
    lastMessage: null,
    lastErrorDetail: null,
    running: false,
    interrupted: false,
    currentStatus: null,
    progressPercent: 0,
    taskId: null,
    currentFileName: null,
    message: null,
    ...overrides,
  };
}

export function migration(taskId, directoryId, taskStatus, overrides = {}) {
  return {
    taskId,
    directoryId,
    directoryKind: 'photo',
    taskStatus,
    progressPercent: 0,
    message: null,
    errorDetail: null,
    ...overrides,
  };
}

// A settings view over a fake bridge that answers the start-up reads.
export function startedView({ config = serverConfig(), start = true } = {}) {
  const bridge = installFakeBridge();
  bridge
    .on('load_photo_server_config', () => config)
    .on('load_migration_statuses', [])
    .on('load_backup_status', backupStatus());
  const toast = recordingToast();
  const scope = effectScope();
  const view = scope.run(() => createSettingsView({ invoke, toast, errorText, defaultUpdateUrl: DEFAULT_URL }));
  if (start) view.start();
  return {
    view,
    bridge,
    toast,
    async ready() {
      await settle();
    },
    close() {
      view.stop();
      scope.stop();
      bridge.uninstall();
    },
  };
}
