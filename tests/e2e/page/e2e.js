// Drives the bridge module the way the real pages do and leaves what happened in window.__e2e.
import { invoke, isInFramework, listen } from '/bridge/qm-bridge.js';

const timeout = (ms) => new Promise((_, reject) => setTimeout(() => reject(new Error('timed out')), ms));

async function main() {
  const results = { inFramework: isInFramework(), hashAfterLoad: window.location.hash };
  try {
    const event = new Promise((resolve, reject) => {
      listen('e2e:pong', (e) => resolve(e.payload)).catch(reject);
    });
    results.echo = await invoke('e2e_echo', { text: '你好', label: 'capsule' });
    results.event = await Promise.race([event, timeout(5000)]);
  } catch (err) {
    results.error = String(err);
  }
  try {
    await invoke('e2e_missing');
    results.unknown = 'resolved';
  } catch (err) {
    results.unknown = String(err);
  }
  window.__e2e = results;
}

main();
