// The unit tests run in Node: give the bridge module the little of a page it reads when it loads (an address
// without a window token, so every command call answers its fallback).
const g = globalThis as Record<string, unknown>;
if (typeof g.window === 'undefined') {
  g.window = {
    location: { hash: '', search: '', pathname: '/' },
    history: { replaceState() {} },
    sessionStorage: { getItem: () => null, setItem() {} },
  };
}
