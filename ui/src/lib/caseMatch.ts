// Which cases fit a customer's words, and why: one matcher for the capsule's case picker and the case library.

export interface PickerCase {
  id: string;
  title: string;
  description: string;
}

function words(text: string): string[] {
  const out = new Set<string>();
  for (const piece of text.toLowerCase().split(/[\s,，。.!！?？;；、:：]+/)) {
    const w = piece.trim();
    if (!w) continue;
    if (/^[\x00-\x7f]+$/.test(w)) {
      if (w.length >= 2) out.add(w);
      continue;
    }
    const chars = Array.from(w);
    if (chars.length <= 4) out.add(w);
    for (let n = 2; n <= Math.min(4, chars.length); n++)
      for (let i = 0; i + n <= chars.length; i++) out.add(chars.slice(i, i + n).join(''));
  }
  return [...out];
}

/** The cases that match the text, best first, each with its reason. */
export function matchCases<C extends PickerCase>(cases: C[], text: string): Array<C & { reason: string }> {
  const query = text.trim().toLowerCase();
  const qWords = words(query);
  const scored: Array<{ c: C; score: number; reason: string }> = [];
  for (const c of cases) {
    const hay = `${c.title}\n${c.description}`.toLowerCase();
    if (query && hay.includes(query)) {
      scored.push({ c, score: 1000, reason: '客户原话直接命中' });
      continue;
    }
    const hits = qWords.filter((w) => hay.includes(w) && Array.from(w).length >= 2);
    if (hits.length === 0) continue;
    const longest = [...hits].sort((a, b) => Array.from(b).length - Array.from(a).length);
    const score = longest.slice(0, 5).reduce((s, w) => s + Array.from(w).length, 0);
    const reason = score >= 4 ? `命中：${longest.slice(0, 2).join('、')}` : '标题和描述相近';
    scored.push({ c, score, reason });
  }
  scored.sort((a, b) => b.score - a.score);
  return scored.map(({ c, reason }) => ({ ...c, reason }));
}
