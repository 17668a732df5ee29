// The dictation state the program sends with "capsule:state", and the counter of its elapsed time.
import { useEffect, useState } from 'react';
import { listen } from '../framework/bridge';

export type CapsuleStateName = 'idle' | 'recording' | 'transcribing' | 'polishing' | 'done' | 'cancelled' | 'error';

export interface CapsulePayload {
  state: CapsuleStateName;
  level: number | null;
  elapsedMs: number;
  message: string | null;
  insertedChars: number;
  translation: boolean;
  operating: boolean;
}

export const IDLE: CapsulePayload = {
  state: 'idle', level: 0, elapsedMs: 0, message: null, insertedChars: 0, translation: false, operating: false,
};

export function normalizePayload(raw: unknown): CapsulePayload {
  const p = raw && typeof raw === 'object' ? (raw as Partial<CapsulePayload>) : {};
  return {
    state: (typeof p.state === 'string' ? p.state : 'idle') as CapsuleStateName,
    level: typeof p.level === 'number' ? p.level : null,
    elapsedMs: typeof p.elapsedMs === 'number' ? p.elapsedMs : 0,
    message: typeof p.message === 'string' ? p.message : null,
    insertedChars: typeof p.insertedChars === 'number' ? p.insertedChars : 0,
    translation: Boolean(p.translation),
    operating: Boolean(p.operating),
  };
}

export const isWorking = (state: CapsuleStateName) => state === 'transcribing' || state === 'polishing';

/** Follows "capsule:state"; the elapsed time counts up by one second every second while transcribing or polishing. */
export function useCapsuleState(): { payload: CapsulePayload; elapsedMs: number } {
  const [payload, setPayload] = useState<CapsulePayload>(IDLE);
  const [elapsedMs, setElapsedMs] = useState(0);
  useEffect(() => {
    let stop: (() => void) | undefined;
    void listen('capsule:state', (event) => {
      const next = normalizePayload(event.payload);
      setPayload(next);
      setElapsedMs(next.elapsedMs);
    }).then((u) => (stop = u));
    return () => stop?.();
  }, []);
  useEffect(() => {
    if (!isWorking(payload.state)) return;
    const timer = setInterval(() => setElapsedMs((ms) => ms + 1000), 1000);
    return () => clearInterval(timer);
  }, [payload]);
  return { payload, elapsedMs };
}
