// The network tools tab: information, firewall check, ping test and repair.
import { reactive } from 'vue';

export function createNetworkTab({ invoke, toast, errorText }) {
  const state = reactive({
    info: null,
    firewall: null,
    pingTarget: '',
    ping: null,
    repair: null,
    busy: { info: false, firewall: false, ping: false, fix: false },
  });

  // Runs one command with its busy flag; a failure is shown as a toast.
  // Resolves with the answer, or `undefined` after a failure.
  async function busyCall(flag, command, args) {
    state.busy[flag] = true;
    try {
      return await invoke(command, args);
    } catch (error) {
      toast.error(errorText(error));
      return undefined;
    } finally {
      state.busy[flag] = false;
    }
  }

  async function loadInfo() {
    const info = await busyCall('info', 'get_network_info');
    if (info !== undefined) state.info = info;
  }

  async function checkFirewall() {
    const status = await busyCall('firewall', 'check_firewall');
    if (status !== undefined) state.firewall = status;
  }

  function enter() {
    return Promise.all([loadInfo(), checkFirewall()]);
  }

  async function pingTest() {
    const target = state.pingTarget.trim();
    if (target === '') {
      toast.warning('请输入目标 IP 地址');
      return;
    }
    const result = await busyCall('ping', 'ping_test', { target });
    if (result !== undefined) state.ping = result;
  }

  // Enter in the target field does what the button does, and the button is
  // disabled while a test runs.
  function pingFromKeyboard() {
    if (!state.busy.ping) return pingTest();
  }

  async function repair() {
    state.busy.fix = true;
    try {
      const result = await invoke('fix_network');
      state.repair = result;
      if (result?.success === true) toast.success('网络修复完成');
      await checkFirewall();
    } catch (error) {
      toast.error(errorText(error));
    } finally {
      state.busy.fix = false;
    }
  }

  return { state, enter, loadInfo, checkFirewall, pingTest, pingFromKeyboard, repair };
}
