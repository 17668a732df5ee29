// The flows' file search while the program writes: a file listed a moment ago that an atomic write renamed before
// it was looked at is passed over, not an error.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { filesHolding } from './fixtures.mjs';

describe('filesHolding', () => {
  afterEach(() => vi.restoreAllMocks());

  it('passes over a file that goes between the listing and the look at it', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-files-holding-'));
    const kept = path.join(dir, 'preferences.json');
    const renamed = path.join(dir, 'preferences.json.tmp-1234');
    fs.writeFileSync(kept, '{"name":"诊所"}');
    fs.writeFileSync(renamed, '{"name":"诊所"}');
    const statSync = fs.statSync;
    // The program's rename lands just after the folder was read.
    vi.spyOn(fs, 'statSync').mockImplementation((file, ...rest) => {
      if (file === renamed && fs.existsSync(renamed)) fs.renameSync(renamed, kept);
      return statSync(file, ...rest);
    });
    try {
      expect(filesHolding(dir, '诊所')).toEqual([kept]);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('still fails on a file it cannot read for another reason', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-files-holding-'));
    fs.writeFileSync(path.join(dir, 'history.json'), '[]');
    vi.spyOn(fs, 'statSync').mockImplementation(() => {
      throw Object.assign(new Error('EACCES: permission denied'), { code: 'EACCES' });
    });
    try {
      expect(() => filesHolding(dir, '诊所')).toThrow(/EACCES/);
    } finally {
      vi.restoreAllMocks();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
