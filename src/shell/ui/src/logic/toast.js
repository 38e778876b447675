// Transient messages of the page. Texts are passed as plain strings (never as
// HTML), so a path or message from the server cannot become markup.
import { ElMessage } from 'element-plus';

function show(type, text) {
  ElMessage({ type, message: String(text), grouping: true, showClose: false });
}

export const toast = {
  success: (text) => show('success', text),
  warning: (text) => show('warning', text),
  error: (text) => show('error', text),
};
