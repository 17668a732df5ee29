// Rules of the history view that do not depend on the page.

export interface HistoryEntry {
  id: string;
  createdAt?: string;
  rawTranscript?: string;
  finalText?: string;
  mode?: string;
  errorCode?: string | null;
  insertStatus?: string;
  hasAudioRecording?: boolean | null;
}

/** Retranscription is offered only for a kept recording whose recognition failed or heard nothing. */
export function canRetranscribe(entry: HistoryEntry): boolean {
  return Boolean(entry.hasAudioRecording) && (entry.errorCode === 'transcribeFailed' || entry.errorCode === 'emptyTranscript');
}

/** Entries whose raw transcript or final text holds the query (letter case ignored), of the chosen mode. */
export function filterHistory(entries: HistoryEntry[], query: string, mode: string): HistoryEntry[] {
  const q = query.trim().toLowerCase();
  return entries.filter((e) => {
    if (mode !== 'all' && e.mode !== mode) return false;
    if (!q) return true;
    return (e.rawTranscript ?? '').toLowerCase().includes(q) || (e.finalText ?? '').toLowerCase().includes(q);
  });
}
