// Types of the bridge module (ui/bridge/qm-bridge.js) for the TypeScript pages.
declare module '*/qm-bridge.js' {
  export function isInFramework(): boolean;
  export function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  export function listen(
    event: string,
    handler: (event: { event: string; payload: unknown }) => void,
  ): Promise<() => void>;
  export function emit(event: string, payload?: unknown): Promise<unknown>;
  export function emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  export function windowLabel(): string;
  export const currentWindow: {
    show(): Promise<unknown>;
    hide(): Promise<unknown>;
    setFocus(): Promise<unknown>;
    minimize(): Promise<unknown>;
    close(): Promise<unknown>;
    isVisible(): Promise<unknown>;
    startDragging(): Promise<unknown>;
  };
}
