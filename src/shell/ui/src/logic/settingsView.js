// State and behaviour of the settings view: the tab frame, the photo and
// backup tabs, the context menu, the notice and the two failure dialogs. The
// other tabs live in their own modules and are started and stopped from here.
import { computed, reactive } from 'vue';
import {
  backupFailureKey,
  backupFailureText,
  backupButtonsLockHolds,
  backupLockHolds,
  backupSectionOf,
  backupSettingsOf,
  directoryRows,
  migrationFailed,
  migrationFailureText,
  migrationHolds,
  migrationLockHolds,
  migrationStatusOf,
} from './directories.js';
import { listOf } from './format.js';
import { createMonitoring } from './monitoring.js';
import { createNetworkTab } from './networkTab.js';
import { createPoll } from './poll.js';
import { createUpdateTab } from './updateTab.js';

export const TABS = [
  { key: 'photo', label: '照片目录设置' },
  { key: 'backup', label: '照片备份设置' },
  { key: 'network', label: '网络工具' },
  { key: 'update', label: '自动更新' },
  { key: 'clients', label: '客户端连接' },
  { key: 'logs', label: '系统日志' },
  { key: 'transfers', label: '传输列表' },
];

export const MONITORING_TABS = ['clients', 'logs', 'transfers'];

export const NOTICE_TITLES = {
  'set-current': '已成功设置当前使用文件夹',
  migration: '已开始迁移',
  delete: '删除文件夹成功',
};

const ADD_COMMANDS = { photo: 'add_photo_directory', backup: 'add_backup_directory' };
const REMOVE_COMMANDS = { photo: 'remove_photo_directory', backup: 'remove_backup_directory' };

export function createSettingsView({ invoke, toast, errorText, defaultUpdateUrl }) {
  const state = reactive({
    activeTab: 'photo',
    config: null,
    loadingCount: 0,
    photoForm: { type: 'photo', path: '' },
    backupForm: {
      autoBackup: true,
      backupPhoto: true,
      backupSelection: false,
      shutdownAfterFinished: true,
      time: '12:00',
      type: 'photo',
      path: '',
    },
    backupStatus: null,
    migrationStatuses: [],
    contextMenu: { visible: false, x: 0, y: 0, row: null },
    notice: { visible: false, kind: 'set-current', text: '' },
    backupFailure: { visible: false, text: '', lastKey: '' },
    migrationFailure: { visible: false, text: '', lastTaskId: '' },
    seenMigrationSuccesses: new Set(),
  });

  const migrationPoll = createPoll(1000);
  const backupPoll = createPoll(1000);
  const network = createNetworkTab({ invoke, toast, errorText });
  const update = createUpdateTab({ invoke, toast, errorText, defaultUpdateUrl });
  const monitoring = createMonitoring({
    invoke,
    isActive: (tab) => state.activeTab === tab,
  });

  const rows = computed(() => directoryRows(state.config));
  const backupLock = computed(() => backupLockHolds(state.backupStatus));
  const migrationLock = computed(() => migrationLockHolds(state.migrationStatuses));
  // Disables "迁移" (with a row's own migration).
  const pageLock = computed(() => backupLock.value || migrationLock.value);
  // Disables "保存设置" and "立即备份".
  const backupButtonsLock = computed(() =>
    backupButtonsLockHolds(state.backupStatus, state.migrationStatuses),
  );

  function failed(error) {
    toast.error(errorText(error));
  }

  // Runs a command started by the operator; a failure is shown and leaves the
  // view as it was. Resolves with the answer, or `undefined` after a failure.
  async function act(command, args) {
    try {
      return await invoke(command, args);
    } catch (error) {
      failed(error);
      return undefined;
    }
  }

  function applyConfig(config) {
    state.config = config;
    Object.assign(state.backupForm, backupSettingsOf(config));
  }

  async function loadConfig({ overlay }) {
    if (overlay) state.loadingCount += 1;
    try {
      applyConfig(await invoke('load_photo_server_config'));
    } catch (error) {
      failed(error);
    } finally {
      if (overlay) state.loadingCount -= 1;
    }
  }

  // --- polls ---------------------------------------------------------------

  function runMigrationFailureRule() {
    const failure = state.migrationStatuses.find(migrationFailed);
    if (!failure || failure.taskId === state.migrationFailure.lastTaskId) return;
    state.migrationFailure.lastTaskId = failure.taskId;
    state.migrationFailure.text = migrationFailureText(failure);
    state.migrationFailure.visible = true;
  }

  // A migration that ends well has moved its directory: the configuration is
  // read again once so that the row shows the new path.
  function runMigrationSuccessRule() {
    const successes = state.migrationStatuses.filter((s) => s.taskStatus === 'success');
    if (!successes.some((s) => !state.seenMigrationSuccesses.has(s.taskId))) return;
    for (const s of successes) state.seenMigrationSuccesses.add(s.taskId);
    // Not awaited: the next status tick need not wait for the configuration.
    loadConfig({ overlay: false });
  }

  async function refreshMigrations() {
    try {
      state.migrationStatuses = listOf(await invoke('load_migration_statuses'));
    } catch (error) {
      failed(error);
      return;
    }
    runMigrationFailureRule();
    runMigrationSuccessRule();
  }

  function runBackupFailureRule() {
    const key = backupFailureKey(state.backupStatus);
    if (key === null || key === state.backupFailure.lastKey) return;
    state.backupFailure.lastKey = key;
    state.backupFailure.text = backupFailureText(state.backupStatus);
    state.backupFailure.visible = true;
  }

  async function refreshBackupStatus() {
    try {
      state.backupStatus = await invoke('load_backup_status');
    } catch (error) {
      failed(error);
      return;
    }
    runBackupFailureRule();
  }

  // --- tabs ----------------------------------------------------------------

  function onTabChanged(tab) {
    if (tab === 'backup') backupPoll.start(refreshBackupStatus);
    else backupPoll.stop();
    if (tab === 'network') network.enter();
    if (tab === 'update') update.enter();
    monitoring.stop();
    if (MONITORING_TABS.includes(tab)) monitoring.start(tab);
  }

  function selectTab(tab) {
    closeContextMenu();
    if (state.activeTab === tab) return;
    state.activeTab = tab;
    onTabChanged(tab);
  }

  // --- directories ---------------------------------------------------------

  function formOf(directoryKind) {
    return directoryKind === 'backup' ? state.backupForm : state.photoForm;
  }

  async function chooseFolder(directoryKind) {
    const path = await act('choose_directory');
    if (path) formOf(directoryKind).path = path;
  }

  async function addDirectory(directoryKind) {
    const form = formOf(directoryKind);
    if (form.path.trim() === '') {
      toast.warning('请输入文件夹路径');
      return;
    }
    const config = await act(ADD_COMMANDS[directoryKind], { dirType: form.type, path: form.path });
    if (config === undefined) return;
    applyConfig(config);
    form.path = '';
    toast.success('添加成功');
  }

  function showNotice(kind, text) {
    Object.assign(state.notice, { visible: true, kind, text });
  }

  async function deleteDirectory(row) {
    const config = await act(REMOVE_COMMANDS[row.directoryKind], { id: row.id });
    if (config === undefined) return;
    applyConfig(config);
    showNotice('delete', row.path);
  }

  async function setCurrentDirectory(row) {
    const config = await act('set_current_directory', {
      id: row.id,
      directoryKind: row.directoryKind,
    });
    if (config === undefined) return false;
    applyConfig(config);
    showNotice('set-current', row.path);
    return true;
  }

  function rowMigration(row) {
    return migrationStatusOf(row, state.migrationStatuses);
  }

  function migrateDisabled(row) {
    return pageLock.value || migrationHolds(rowMigration(row));
  }

  async function startMigration(row) {
    if (migrateDisabled(row)) return;
    closeContextMenu();
    const targetPath = await act('choose_directory');
    if (!targetPath) return;
    const statuses = await act('start_directory_migration', {
      id: row.id,
      directoryKind: row.directoryKind,
      targetPath,
    });
    if (statuses === undefined) return;
    state.migrationStatuses = listOf(statuses);
    showNotice('migration', '点击迁移进度查看');
  }

  async function resumeMigration(row) {
    const status = rowMigration(row);
    if (!status) {
      toast.warning('迁移任务不存在');
      return;
    }
    const statuses = await act('resume_directory_migration', { taskId: status.taskId });
    if (statuses !== undefined) state.migrationStatuses = listOf(statuses);
  }

  // --- backup --------------------------------------------------------------

  async function saveBackupSettings() {
    if (backupButtonsLock.value || state.config === null) return;
    // The form as it is at the press; the rest of the configuration is read
    // again so that a section changed since (update settings, a finished
    // migration, a change over HTTP) is not written back in an older copy.
    const backup = backupSectionOf(state.backupForm);
    const current = await act('load_photo_server_config');
    if (current === undefined) return;
    const saved = await act('save_photo_server_config', { config: { ...current, backup } });
    if (saved === undefined) return;
    applyConfig(saved);
    toast.success('保存成功');
  }

  async function backupNow() {
    if (backupButtonsLock.value) return;
    const status = await act('start_backup_now');
    if (status === undefined) return;
    state.backupStatus = status;
    toast.success('已开始备份');
  }

  async function resumeBackup() {
    const taskId = state.backupStatus?.taskId;
    if (!taskId) {
      toast.warning('备份任务不存在');
      return;
    }
    const status = await act('resume_backup_task', { taskId });
    if (status !== undefined) state.backupStatus = status;
  }

  // --- context menu --------------------------------------------------------

  function openContextMenu(row, x, y) {
    Object.assign(state.contextMenu, { visible: true, x, y, row });
  }

  function closeContextMenu() {
    state.contextMenu.visible = false;
  }

  async function contextRefresh() {
    closeContextMenu();
    await loadConfig({ overlay: true });
    if (state.activeTab === 'backup') await refreshBackupStatus();
  }

  async function contextSetCurrent() {
    const row = state.contextMenu.row;
    if (row && (await setCurrentDirectory(row))) closeContextMenu();
  }

  async function contextOpenDirectory() {
    const row = state.contextMenu.row;
    if (!row) return;
    if ((await act('open_directory', { path: row.path })) !== undefined) closeContextMenu();
  }

  // --- life of the page ----------------------------------------------------

  function start() {
    const loaded = loadConfig({ overlay: true });
    migrationPoll.start(refreshMigrations);
    if (state.activeTab === 'backup') backupPoll.start(refreshBackupStatus);
    return loaded;
  }

  function stop() {
    migrationPoll.stop();
    backupPoll.stop();
    monitoring.stop();
    update.stop();
  }

  return {
    state,
    rows,
    backupLock,
    migrationLock,
    pageLock,
    backupButtonsLock,
    network,
    update,
    monitoring,
    polls: { migration: migrationPoll, backup: backupPoll },
    start,
    stop,
    selectTab,
    chooseFolder,
    addDirectory,
    deleteDirectory,
    setCurrentDirectory,
    rowMigration,
    migrateDisabled,
    startMigration,
    resumeMigration,
    refreshMigrations,
    refreshBackupStatus,
    saveBackupSettings,
    backupNow,
    resumeBackup,
    openContextMenu,
    closeContextMenu,
    contextRefresh,
    contextSetCurrent,
    contextOpenDirectory,
    closeNotice: () => (state.notice.visible = false),
    closeBackupFailure: () => (state.backupFailure.visible = false),
    closeMigrationFailure: () => (state.migrationFailure.visible = false),
  };
}
