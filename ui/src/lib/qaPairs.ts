// The standard question-and-answer document: the program keeps it as the text of the document's body, a JSON list
// of {question, answer}. The page edits it as pairs and writes it back in the same form.

export const QA_DOCUMENT_ID = 'standard_qa_library';

export interface QaPair {
  question: string;
  answer: string;
}

/** The pairs of a body; null when the body holds text that is not such a list (the page then edits it as text). */
export function parseQaPairs(body: string): QaPair[] | null {
  if (!body.trim()) return [];
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  const list = Array.isArray(value) ? value : value && typeof value === 'object' ? (value as { items?: unknown }).items : null;
  if (!Array.isArray(list)) return null;
  const pairs: QaPair[] = [];
  for (const item of list) {
    if (!item || typeof item !== 'object') return null;
    const { question, answer } = item as Record<string, unknown>;
    if ((question !== undefined && typeof question !== 'string') || (answer !== undefined && typeof answer !== 'string')) return null;
    pairs.push({ question: question ?? '', answer: answer ?? '' });
  }
  return pairs;
}

/** The body of a list of pairs: pairs with neither a question nor an answer are left out. */
export function serializeQaPairs(pairs: QaPair[]): string {
  const kept = pairs
    .map((p) => ({ question: p.question.trim(), answer: p.answer.trim() }))
    .filter((p) => p.question || p.answer);
  return kept.length ? JSON.stringify(kept, null, 2) : '';
}
