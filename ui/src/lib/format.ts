// Small text formats shared by the views.

/** "42s" under a minute, else "3m05s". */
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  if (total < 60) return `${total}s`;
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${minutes}m${String(seconds).padStart(2, '0')}s`;
}

/** Bytes in B, KB or MB with one decimal. */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** Phrases separated by commas or line breaks: trimmed, empty ones and repeats dropped. */
export function splitPhrases(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const part of text.split(/[,，\n\r]+/)) {
    const phrase = part.trim();
    if (!phrase || seen.has(phrase)) continue;
    seen.add(phrase);
    out.push(phrase);
  }
  return out;
}

/** The proposed file name of an exported error log: "quillmate-" + time stamp + ".log". */
export function errorLogFileName(now: Date): string {
  const time = now.toISOString().replace(/[:.]/g, '-').slice(0, 19);
  return `quillmate-${time}.log`;
}

/** A question asked about a selection: "# 选区原文", the selection, a blank line, "# 我的问题", the question. */
export function parseSelectionQuestion(text: string): { selection: string; question: string } | null {
  const match = /^# 选区原文\n([\s\S]*?)\n\n# 我的问题\n([\s\S]*)$/.exec(text);
  return match ? { selection: match[1], question: match[2] } : null;
}

/** A stored time as the user's local date and time ("2026-12-17 09:05"); the stored text when it is no time. */
export function localTime(stamp: string | null | undefined): string {
  if (!stamp) return '';
  const time = new Date(stamp);
  if (Number.isNaN(time.getTime())) return stamp;
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${time.getFullYear()}-${pad(time.getMonth() + 1)}-${pad(time.getDate())} ${pad(time.getHours())}:${pad(time.getMinutes())}`;
}

/** The dictation modes a history entry records, with the names the user knows them by (概览's for its two). */
export const MODE_NAMES: ReadonlyArray<readonly [string, string]> = [
  ['raw', '填入'],
  ['light', '优化'],
  ['structured', '结构化'],
  ['formal', '正式'],
];

/** A mode id as its name; an id this page does not know reads "其他模式". */
export function modeName(mode: string | null | undefined): string {
  if (!mode) return '';
  return MODE_NAMES.find(([id]) => id === mode)?.[1] ?? '其他模式';
}

const ACCOUNT_STATES: Record<string, string> = {
  active: '正常',
  trial: '试用中',
  pending: '待开通',
  inactive: '未启用',
  disabled: '已停用',
  suspended: '已暂停',
  frozen: '已冻结',
  locked: '已锁定',
  expired: '已到期',
  banned: '已封禁',
  deleted: '已注销',
};

/** An account state of the account service as a sentence: "账号状态：正常". */
export function accountStateText(state: unknown): string {
  const key = typeof state === 'string' ? state.trim().toLowerCase() : '';
  if (!key) return '';
  return `账号状态：${ACCOUNT_STATES[key] ?? '未知'}`;
}
