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
