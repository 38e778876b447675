import { createApp } from 'vue';
import ElementPlus from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn';
import 'element-plus/dist/index.css';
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
app.use(ElementPlus, { locale: zhCn });
app.mount('#app');

// Closing the page stops its timers and its event subscription.
window.addEventListener('pagehide', () => app.unmount(), { once: true });
