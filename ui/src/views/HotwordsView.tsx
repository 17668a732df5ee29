import { useMemo, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, Switch, ViewHeader, asList, useAction, useLoad, useUnsavedGuard } from '../components/ui';
import {
  addCorrectionRule, addVocab, addVocabBatch, listCorrectionRules, listVocab, listVocabPresets, removeCorrectionRule,
  removeVocab, saveVocabPresets, setCorrectionRuleEnabled, setVocabEnabled,
} from '../lib/commands';
import { splitPhrases } from '../lib/format';
import { confirmAction } from '../lib/confirm';
import builtinHotwords from 'virtual:builtin-hotwords';

const PAGE_SIZE = 100;
// Phrases of a preset sent to the program in one call when it is applied.
const APPLY_PART = 250;

interface VocabEntry {
  id: string;
  phrase: string;
  note?: string | null;
  enabled: boolean;
  hits?: number;
  createdAt?: string;
}
interface CorrectionRule {
  id: string;
  pattern: string;
  replacement: string;
  enabled: boolean;
}
interface Preset {
  id: string;
  name: string;
  phrases: string[];
  builtin?: boolean;
}

interface PresetStore {
  custom: Preset[];
  overrides: Preset[];
  disabledBuiltinPresetIds: string[];
}

const BUILTIN_PRESETS: Preset[] = [
  { id: 'builtin-medical-all', name: '医美全量热词（1006个）', phrases: builtinHotwords as string[], builtin: true },
];

/** The presets shown: the built-in ones (hidden or replaced as the store says), then the user's own. */
export function combinePresets(value: unknown): { store: PresetStore; shown: Preset[] } {
  const obj = (value ?? {}) as Partial<PresetStore>;
  const store: PresetStore = {
    custom: asList<Preset>(obj.custom),
    overrides: asList<Preset>(obj.overrides),
    disabledBuiltinPresetIds: asList<string>(obj.disabledBuiltinPresetIds),
  };
  const shown: Preset[] = [];
  for (const preset of BUILTIN_PRESETS) {
    if (store.disabledBuiltinPresetIds.includes(preset.id)) continue;
    shown.push(store.overrides.find((o) => o.id === preset.id) ?? preset);
  }
  return { store, shown: [...shown, ...store.custom] };
}

type Run = ReturnType<typeof useAction>['run'];
type SetList<T> = (update: (current: T[] | null) => T[]) => void;

/** A switch changes the list at once and is put back when its command fails. */
async function switchAtOnce<T extends { id: string; enabled: boolean }>(
  setList: SetList<T>,
  run: Run,
  item: T,
  enabled: boolean,
  send: () => Promise<unknown>,
): Promise<void> {
  const set = (value: boolean) => setList((current) => (current ?? []).map((x) => (x.id === item.id ? { ...x, enabled: value } : x)));
  set(enabled);
  const ok = await run(async () => {
    await send();
    return true;
  }, { friendly: true });
  if (!ok) set(item.enabled);
}

function VocabSection() {
  const vocab = useLoad(async () => asList<VocabEntry>(await listVocab()), { friendly: true });
  const action = useAction();
  const [phrase, setPhrase] = useState('');
  const [note, setNote] = useState('');
  const [query, setQuery] = useState('');
  const [page, setPage] = useState(0);
  // A word typed and not added yet is not dropped unasked.
  useUnsavedGuard(phrase.trim() !== '' || note.trim() !== '');
  const list = vocab.data ?? [];
  // Newest first; the search looks at the phrase and the note; one page at a time.
  const found = useMemo(() => {
    const q = query.trim().toLowerCase();
    const sorted = [...list].sort((a, b) => String(b.createdAt ?? '').localeCompare(String(a.createdAt ?? '')));
    return q ? sorted.filter((e) => `${e.phrase} ${e.note ?? ''}`.toLowerCase().includes(q)) : sorted;
  }, [list, query]);
  const pages = Math.max(1, Math.ceil(found.length / PAGE_SIZE));
  const current = Math.min(page, pages - 1);
  const shown = found.slice(current * PAGE_SIZE, (current + 1) * PAGE_SIZE);

  const add = async () => {
    const text = phrase.trim();
    if (!text) return;
    const created = await action.run(() => addVocab({ phrase: text, note: note.trim() || null }), { friendly: true });
    if (created) {
      setPhrase('');
      setNote('');
      await vocab.reload();
    }
  };
  const toggle = (entry: VocabEntry, enabled: boolean) =>
    switchAtOnce(vocab.setData, action.run, entry, enabled, () => setVocabEnabled({ id: entry.id, enabled }));
  // A delete asks first, naming the word: a stray click in a long list would lose it.
  const remove = async (entry: VocabEntry) => {
    if (!confirmAction(`确定删除热词“${entry.phrase}”吗？`)) return;
    const ok = await action.run(async () => {
      await removeVocab({ id: entry.id });
      return true;
    }, { friendly: true });
    if (ok) vocab.setData((current) => (current ?? []).filter((e) => e.id !== entry.id));
  };

  return (
    <Card title={`热词（${list.length}）`} actions={<button onClick={() => vocab.reload()}>刷新</button>}>
      <form
        className="wl-row"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input aria-label="热词" placeholder="输入热词，例如 玻尿酸" value={phrase} onChange={(e) => setPhrase(e.target.value)} />
        <input aria-label="备注" placeholder="备注（可选）" value={note} onChange={(e) => setNote(e.target.value)} />
        <button type="submit" className="wl-primary" disabled={action.busy || !phrase.trim()}>添加</button>
      </form>
      <ErrorLine text={action.error ?? vocab.error} />
      <div className="wl-row">
        <input
          aria-label="搜索热词"
          placeholder="搜索热词或备注"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setPage(0);
          }}
        />
        <span className="wl-muted" role="status" aria-live="polite">
          {query.trim() ? `找到 ${found.length} 个` : `共 ${list.length} 个`} · 第 {current + 1}/{pages} 页
        </span>
        <button disabled={current === 0} onClick={() => setPage(current - 1)}>上一页</button>
        <button disabled={current >= pages - 1} onClick={() => setPage(current + 1)}>下一页</button>
      </div>
      <ul className="wl-list" data-testid="vocab-list">
        {shown.map((entry) => (
          <li key={entry.id} className="wl-list-item" data-phrase={entry.phrase}>
            <span className={entry.enabled ? '' : 'wl-disabled'}>{entry.phrase}</span>
            {entry.note && <span className="wl-muted">{entry.note}</span>}
            {typeof entry.hits === 'number' && entry.hits > 0 && <span className="wl-muted">命中 {entry.hits}</span>}
            <Switch label="启用" item={entry.phrase} checked={entry.enabled} onChange={(v) => void toggle(entry, v)} />
            <button aria-label={`删除：${entry.phrase}`} onClick={() => void remove(entry)}>删除</button>
          </li>
        ))}
      </ul>
      {!vocab.loading && !vocab.error && list.length === 0 && <p className="wl-muted">还没有热词。</p>}
    </Card>
  );
}

function RulesSection() {
  const rules = useLoad(async () => asList<CorrectionRule>(await listCorrectionRules()), { friendly: true });
  const action = useAction();
  const [pattern, setPattern] = useState('');
  const [replacement, setReplacement] = useState('');
  useUnsavedGuard(pattern.trim() !== '' || replacement.trim() !== '');
  const list = rules.data ?? [];

  const add = async () => {
    const created = (await action.run(() => addCorrectionRule({ pattern, replacement }), { friendly: true })) as CorrectionRule | undefined;
    if (created) {
      rules.setData([created, ...list]);
      setPattern('');
      setReplacement('');
    }
  };
  const toggle = (rule: CorrectionRule, enabled: boolean) =>
    switchAtOnce(rules.setData, action.run, rule, enabled, () => setCorrectionRuleEnabled({ id: rule.id, enabled }));

  return (
    <Card title="纠错规则">
      <form
        className="wl-row"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input aria-label="识别成" placeholder="识别成" value={pattern} onChange={(e) => setPattern(e.target.value)} />
        <input aria-label="改为" placeholder="改为" value={replacement} onChange={(e) => setReplacement(e.target.value)} />
        <button type="submit" disabled={action.busy || !pattern.trim()}>添加规则</button>
      </form>
      <ErrorLine text={action.error ?? rules.error} />
      <ul className="wl-list">
        {list.map((rule) => (
          <li key={rule.id} className="wl-list-item">
            <span>{rule.pattern} → {rule.replacement}</span>
            <Switch label="启用" item={`${rule.pattern} → ${rule.replacement}`} checked={rule.enabled} onChange={(v) => void toggle(rule, v)} />
            <button
              aria-label={`删除规则：${rule.pattern} → ${rule.replacement}`}
              onClick={() => {
                if (!confirmAction(`确定删除纠错规则“${rule.pattern} → ${rule.replacement}”吗？`)) return;
                void action.run(async () => {
                  await removeCorrectionRule({ id: rule.id });
                  rules.setData((current) => (current ?? []).filter((r) => r.id !== rule.id));
                }, { friendly: true });
              }}
            >
              删除
            </button>
          </li>
        ))}
      </ul>
    </Card>
  );
}

function PresetsSection({ onApplied }: { onApplied: () => void }) {
  const presets = useLoad(async () => combinePresets(await listVocabPresets()), { friendly: true });
  const action = useAction();
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [name, setName] = useState('');
  const [text, setText] = useState('');
  useUnsavedGuard(name.trim() !== '' || text.trim() !== '');
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const all = presets.data?.shown ?? combinePresets(null).shown;

  const saveNew = () =>
    action.run(async () => {
      if (!presets.data) throw new Error('预设列表还没有读出来，请刷新后再试。');
      const phrases = splitPhrases(text);
      if (!name.trim() || phrases.length === 0) throw new Error('请填写预设名称和至少一个词。');
      const store = presets.data?.store ?? { custom: [], overrides: [], disabledBuiltinPresetIds: [] };
      const custom = [...store.custom, { id: `user-${Date.now()}`, name: name.trim(), phrases }];
      await saveVocabPresets({ store: { ...store, custom } });
      setName('');
      setText('');
      await presets.reload();
    }, { friendly: true, success: '已保存' });

  const apply = () =>
    action.run(async () => {
      const vocab = asList<VocabEntry>(await listVocab());
      const known = new Map(vocab.map((e) => [e.phrase.trim().toLowerCase(), e]));
      const seen = new Set<string>();
      const phrases: string[] = [];
      for (const preset of all.filter((p) => selected.has(p.id))) {
        for (const phrase of preset.phrases) {
          const key = phrase.trim().toLowerCase();
          if (!key || seen.has(key)) continue;
          seen.add(key);
          phrases.push(phrase.trim());
        }
      }
      // The walk over the phrases goes to the program a part at a time: each part is one read and one write of the
      // dictionary, and a step that fails there is counted as its own call would have been.
      let failures = 0;
      try {
        for (let i = 0; i < phrases.length; i += APPLY_PART) {
          setProgress({ done: i, total: phrases.length });
          const add: string[] = [];
          const enableIds: string[] = [];
          for (const phrase of phrases.slice(i, i + APPLY_PART)) {
            const existing = known.get(phrase.toLowerCase());
            if (!existing) add.push(phrase);
            else if (!existing.enabled) enableIds.push(existing.id);
          }
          if (add.length === 0 && enableIds.length === 0) continue;
          try {
            failures += (await addVocabBatch({ phrases: add, enableIds })).failed;
          } catch {
            failures += add.length + enableIds.length;
          }
        }
      } finally {
        setProgress(null);
      }
      onApplied();
      if (failures > 0) throw new Error(`部分词条添加失败（${failures}）`);
    }, { success: '已应用预设' });

  return (
    <Card title="热词预设">
      <ErrorLine text={action.error ?? presets.error} />
      <Notice text={action.notice} />
      <ul className="wl-list">
        {all.map((p) => (
          <li key={p.id} className="wl-list-item">
            <label>
              <input
                type="checkbox"
                checked={selected.has(p.id)}
                onChange={(e) => {
                  const next = new Set(selected);
                  if (e.target.checked) next.add(p.id);
                  else next.delete(p.id);
                  setSelected(next);
                }}
              />
              {p.name}
            </label>
            <span className="wl-muted">{p.phrases.length} 个词</span>
          </li>
        ))}
      </ul>
      <button disabled={selected.size === 0 || action.busy} onClick={() => void apply()}>应用所选预设</button>
      {progress && (
        <p className="wl-muted" role="status" aria-live="polite">
          正在应用预设（{progress.done}/{progress.total}）
          <progress max={progress.total} value={progress.done} aria-label="应用预设的进度" />
        </p>
      )}
      <div className="wl-form">
        <input aria-label="预设名称" placeholder="预设名称" value={name} onChange={(e) => setName(e.target.value)} />
        <textarea aria-label="预设词条" placeholder="用逗号或换行分隔" value={text} onChange={(e) => setText(e.target.value)} />
        <button onClick={() => void saveNew()} disabled={action.busy}>保存预设</button>
      </div>
    </Card>
  );
}

export function HotwordsView(_: ViewProps) {
  const [generation, setGeneration] = useState(0);
  return (
    <div className="wl-view" data-view="hotwords">
      <ViewHeader title="热词" description="常说的专业词、品牌名和人名加进来，识别和优化时会优先用它们。" />
      <VocabSection key={generation} />
      <RulesSection />
      <PresetsSection onApplied={() => setGeneration((g) => g + 1)} />
    </div>
  );
}
