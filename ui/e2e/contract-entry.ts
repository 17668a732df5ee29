// Loaded into a page served by the real program for the contract test: the pages' own command layer and the
// contract, reachable from the test through `window.__contract`.
import * as layer from '../src/lib/commands';
import { CONTRACT, fieldPaths, mismatches } from '../src/lib/contract';

const commands: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
for (const value of Object.values(layer)) {
  if (typeof value === 'function' && typeof (value as { command?: unknown }).command === 'string')
    commands[(value as unknown as { command: string }).command] = value as (...args: unknown[]) => Promise<unknown>;
}

(window as unknown as { __contract: unknown }).__contract = {
  commands,
  CONTRACT,
  mismatches,
  fieldPaths,
  MALFORMED_ANSWER: layer.MALFORMED_ANSWER,
};
