import { createApp } from 'vue';
import {
  ElButton,
  ElCheckbox,
  ElDatePicker,
  ElDialog,
  ElInput,
  ElInputNumber,
  ElLoading,
  ElOption,
  ElSelect,
  ElSwitch,
  ElTimePicker,
  provideGlobalConfig,
} from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn';
// Only the toolkit's parts the page uses, with their styles: the whole
// toolkit is some 900 KB of script and 300 KB of styles that the window
// would parse at every first show.
import 'element-plus/theme-chalk/base.css';
import 'element-plus/es/components/button/style/css';
import 'element-plus/es/components/checkbox/style/css';
import 'element-plus/es/components/date-picker/style/css';
import 'element-plus/es/components/dialog/style/css';
import 'element-plus/es/components/input/style/css';
import 'element-plus/es/components/input-number/style/css';
import 'element-plus/es/components/loading/style/css';
import 'element-plus/es/components/message/style/css';
import 'element-plus/es/components/option/style/css';
import 'element-plus/es/components/select/style/css';
import 'element-plus/es/components/switch/style/css';
import 'element-plus/es/components/time-picker/style/css';
import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-700.css';
import './styles/page.css';
import App from './App.vue';

// The style sheet keys its font smoothing on the platform.
const userAgent = navigator.userAgent.toLowerCase();
const isApple = ['mac', 'iphone', 'ipad'].some((name) => userAgent.includes(name));
document.documentElement.setAttribute('data-os', isApple ? 'mac' : 'win');

const app = createApp(App);
provideGlobalConfig({ locale: zhCn }, app, true);
for (const part of [
  ElButton,
  ElCheckbox,
  ElDatePicker,
  ElDialog,
  ElInput,
  ElInputNumber,
  ElLoading,
  ElOption,
  ElSelect,
  ElSwitch,
  ElTimePicker,
]) {
  app.use(part);
}
app.mount('#app');

// Closing the page stops its timers and its event subscription.
window.addEventListener('pagehide', () => app.unmount(), { once: true });
