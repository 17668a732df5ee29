// Stand-in page until the real pages are built: shows which window this is and whether the program answers.
import { invoke, isInFramework, windowLabel } from '/bridge/qm-bridge.js';

const root = document.getElementById('root');
const view = windowLabel();
root.textContent = `青禾智语输入法 (${view})`;
document.documentElement.dataset.wlWindow = view;
if (isInFramework()) {
  invoke('plugin:app|version')
    .then((version) => {
      root.textContent = `青禾智语输入法 ${version} (${view})`;
    })
    .catch((err) => console.warn('[startup] bridge not reachable', err));
}
