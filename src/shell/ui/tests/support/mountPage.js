// Mounts the page's components with the toolkit, over the fake bridge.
import { mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { errorText, invoke } from '../../src/bridge/core.js';
import { listen } from '../../src/bridge/event.js';
import { DEPS_KEY } from '../../src/deps.js';
import { recordingToast } from './fakeBridge.js';
import { DEFAULT_URL } from './fixtures.js';

export function mountWithDeps(component) {
  const toast = recordingToast();
  const wrapper = mount(component, {
    attachTo: document.body,
    global: {
      plugins: [ElementPlus],
      provide: { [DEPS_KEY]: { invoke, listen, errorText, toast, defaultUpdateUrl: DEFAULT_URL } },
    },
  });
  return { wrapper, toast };
}
