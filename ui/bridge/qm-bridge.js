// The pages' one way into the program: command calls and events over the bridge's WebSocket.
//
//   import { invoke, listen, emit, emitTo, windowLabel, isInFramework } from '/bridge/qm-bridge.js';
//   const result = await invoke('get_settings');            // rejects with the command's error text
//   const unlisten = await listen('prefs:changed', (event) => console.log(event.payload));
//
// The window's address carries its token ("#qm-token=..."); the module keeps it for the page's session and
// removes it from the visible address. Without a token the program refuses every call.

const TOKEN_KEY = 'qm-token';

function readToken() {
  const match = /(?:^#|&)qm-token=([0-9a-f]+)/.exec(window.location.hash);
  if (match) {
    try {
      window.sessionStorage.setItem(TOKEN_KEY, match[1]);
    } catch (_) {
      /* storage may be unavailable; the token still lives in this module */
    }
    const rest = window.location.hash.replace(/(^#|&)qm-token=[0-9a-f]+/, '$1').replace(/^#&?$/, '');
    window.history.replaceState(null, '', window.location.pathname + window.location.search + rest);
    return match[1];
  }
  try {
    return window.sessionStorage.getItem(TOKEN_KEY) || '';
  } catch (_) {
    return '';
  }
}

const token = readToken();
let socket = null;
let opened = null;
let nextId = 1;
let refused = null;
const pending = new Map();
const listeners = new Map();
let nextListenerId = 1;

function failAll(message) {
  for (const { reject } of pending.values()) reject(message);
  pending.clear();
}

function connect() {
  if (opened) return opened;
  opened = new Promise((resolve, reject) => {
    const url = `ws://${window.location.host}/ipc${token ? `?token=${encodeURIComponent(token)}` : ''}`;
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (err) {
      refused = 'bridge connection refused';
      reject(refused);
      return;
    }
    let isOpen = false;
    ws.onopen = () => {
      isOpen = true;
      socket = ws;
      resolve(ws);
    };
    ws.onmessage = (message) => {
      let frame;
      try {
        frame = JSON.parse(message.data);
      } catch (_) {
        return;
      }
      if (frame.type === 'response') {
        const call = pending.get(frame.id);
        if (!call) return;
        pending.delete(frame.id);
        if (frame.ok) call.resolve(frame.result);
        else call.reject(frame.error);
      } else if (frame.type === 'event') {
        const handlers = listeners.get(frame.event);
        if (!handlers) return;
        for (const handler of [...handlers.values()]) {
          try {
            handler({ event: frame.event, payload: frame.payload });
          } catch (err) {
            console.error('[bridge] listener failed', err);
          }
        }
      }
    };
    ws.onclose = () => {
      socket = null;
      if (!isOpen) {
        refused = 'bridge connection refused';
        reject(refused);
      } else {
        opened = null;  // reconnect on the next call
        failAll('bridge connection closed');
      }
    };
  });
  return opened;
}

/** True when the page runs inside the program (it was given a window token). */
export function isInFramework() {
  return token !== '';
}

/** Calls a command of the program; resolves with its result, rejects with its error text. */
export async function invoke(cmd, args = {}) {
  if (refused) throw refused;
  const ws = await connect();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ type: 'invoke', id, cmd, args: args ?? {} }));
  });
}

/** Listens to an event; resolves with a function that stops listening. */
export async function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Map());
  const id = nextListenerId++;
  listeners.get(event).set(id, handler);
  await connect();
  return () => {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
  };
}

/** Sends an event to every window. */
export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}

/** Sends an event to the window with this label. */
export function emitTo(target, event, payload = null) {
  return invoke('plugin:event|emit_to', { target, event, payload });
}

/** The label of this page's window, as the address names its view ("main" when none). */
export function windowLabel() {
  const view = new URLSearchParams(window.location.search).get('window');
  return view || 'main';
}

/** Operations on the page's own window. */
export const currentWindow = {
  show: () => invoke('plugin:window|show'),
  hide: () => invoke('plugin:window|hide'),
  setFocus: () => invoke('plugin:window|set_focus'),
  minimize: () => invoke('plugin:window|minimize'),
  close: () => invoke('plugin:window|close'),
  isVisible: () => invoke('plugin:window|is_visible'),
  startDragging: () => invoke('plugin:window|start_dragging'),
};
