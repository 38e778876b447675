import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { errorText, invoke } from '../src/bridge/core.js';
import { createNetworkTab } from '../src/logic/networkTab.js';
import { installFakeBridge, recordingToast, settle } from './support/fakeBridge.js';

let bridge;
let toast;
let tab;
beforeEach(() => {
  bridge = installFakeBridge();
  toast = recordingToast();
  tab = createNetworkTab({ invoke, toast, errorText });
});
afterEach(() => bridge.uninstall());

describe('ping', () => {
  it('refuses a blank target without sending anything', async () => {
    tab.state.pingTarget = '   ';
    await tab.pingTest();
    expect(toast.of('warning')).toEqual(['请输入目标 IP 地址']);
    expect(bridge.calls).toEqual([]);
  });

  it('sends the trimmed target and keeps the result, busy while it runs', async () => {
    const result = { reachable: true, latencyMs: 3, output: 'Reply TTL=64' };
    bridge.on('ping_test', result);
    bridge.hold('ping_test');
    tab.state.pingTarget = ' 192.0.2.7 ';
    const pinging = tab.pingTest();
    expect(tab.state.busy.ping).toBe(true);
    bridge.release('ping_test');
    await pinging;
    expect(bridge.callsOf('ping_test')[0].args).toEqual({ target: '192.0.2.7' });
    expect(tab.state.ping).toEqual(result);
    expect(tab.state.busy.ping).toBe(false);
  });

  it('Enter starts the test, but not a second one while the first runs', async () => {
    bridge.on('ping_test', { reachable: false, latencyMs: null, output: '' });
    bridge.hold('ping_test');
    tab.state.pingTarget = 'host';
    tab.pingFromKeyboard();
    await settle();
    tab.pingFromKeyboard();
    bridge.release('ping_test');
    await settle();
    expect(bridge.count('ping_test')).toBe(1);
  });

  it('shows a failed ping as an error toast and keeps the last result', async () => {
    tab.state.ping = { reachable: true, latencyMs: 1, output: 'old' };
    bridge.fail('ping_test', '执行 ping 失败: No such file or directory');
    tab.state.pingTarget = 'h';
    await tab.pingTest();
    expect(toast.of('error')).toEqual(['执行 ping 失败: No such file or directory']);
    expect(tab.state.ping.output).toBe('old');
  });
});

describe('repair', () => {
  it('checks the firewall after a repair that answered, and toasts only a full success', async () => {
    const order = [];
    bridge.on('fix_network', () => {
      order.push('fix');
      return { success: false, steps: [], message: '部分修复失败，请查看详情' };
    });
    bridge.on('check_firewall', () => {
      order.push('firewall');
      return { ruleExists: false, ruleEnabled: false, profilePrivate: false, message: 'm' };
    });
    await tab.repair();
    expect(order).toEqual(['fix', 'firewall']);
    expect(toast.shown).toEqual([]);
    expect(tab.state.repair.message).toBe('部分修复失败，请查看详情');
    expect(tab.state.busy.fix).toBe(false);

    bridge.on('fix_network', { success: true, steps: [], message: '网络修复完成' });
    await tab.repair();
    expect(toast.of('success')).toEqual(['网络修复完成']);
  });

  it('stays busy until the firewall check after it has answered', async () => {
    bridge.on('fix_network', { success: true, steps: [], message: '' }).on('check_firewall', {});
    bridge.hold('check_firewall');
    const repairing = tab.repair();
    await settle();
    expect(tab.state.busy.fix).toBe(true);
    bridge.release('check_firewall');
    await repairing;
    expect(tab.state.busy.fix).toBe(false);
  });

  it('runs no firewall check after a failed repair', async () => {
    bridge.fail('fix_network', '网络修复失败: task panicked');
    await tab.repair();
    expect(bridge.count('check_firewall')).toBe(0);
    expect(toast.of('error')).toEqual(['网络修复失败: task panicked']);
  });
});

it('entering the tab toasts each failed load', async () => {
  bridge.fail('check_firewall', '防火墙检查失败: x');
  bridge.on('get_network_info', { hostname: 'studio' });
  await tab.enter();
  expect(tab.state.info).toEqual({ hostname: 'studio' });
  expect(toast.of('error')).toEqual(['防火墙检查失败: x']);
  expect(tab.state.busy).toEqual({ info: false, firewall: false, ping: false, fix: false });
});
