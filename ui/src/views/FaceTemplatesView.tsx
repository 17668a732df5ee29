import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, ViewHeader, useUnsavedGuard } from '../components/ui';
import { medicalFaceProjectsLoad, medicalFaceProjectsSave, medicalFaceTemplatesLoad, medicalFaceTemplatesSave } from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import { readItem, writeItem, STORAGE_KEYS } from '../lib/storage';
import { mismatches, faceTemplate, type FaceProject, type FaceTemplate } from '../lib/contract';
import { confirmAction } from '../lib/confirm';

// The three built-in templates, as the program itself writes them when the folder has none.
export const DEFAULT_FACE_TEMPLATES: FaceTemplate[] = [
  {
    id: 'soft',
    name: '弱销售',
    body: '从图上看，主要先看面部支撑感、下颌缘线条和皮肤紧致度。可以给客户一个初步方向，但语气不要下最终结论。结尾轻轻引导到院面诊。',
  },
  {
    id: 'balanced',
    name: '中销售',
    body: '从图上看，要更直接给出适合方向，例如胶原提升、轮廓紧致、面中支撑。先讲为什么，再讲项目方向，最后推进预约到院。',
  },
  {
    id: 'strong',
    name: '强销售',
    body: '从图上看，要一针见血指出松弛、垮、轮廓不清晰等核心问题，用专业但像真人的语气种草提升类项目。安全尾巴压短，不要写成免责声明。',
  },
];

// The built-in templates of both industry packs keep their fixed names and always come back: the page offers
// neither renaming nor deleting them.
const BUILTIN_TEMPLATE_IDS = new Set(['soft', 'balanced', 'strong', 'content_direction', 'sales_angle', 'xhs_angle']);

export function isBuiltinTemplate(template: { id: string }): boolean {
  return BUILTIN_TEMPLATE_IDS.has(template.id.trim());
}

/** Why the list cannot be saved as it stands: a template whose text is empty would be dropped or come back. */
export function templatesProblem(templates: FaceTemplate[]): string | null {
  const empty = templates.find((t) => !t.body.trim());
  if (!empty) return null;
  const name = empty.name.trim() || '新模板';
  return isBuiltinTemplate(empty)
    ? `模板“${name}”的内容不能为空，请填写后再保存；内置模板不能删除。`
    : `模板“${name}”的内容不能为空，请填写后再保存；不需要这个模板可以点“删除”。`;
}

function cachedTemplates(): FaceTemplate[] {
  try {
    const list: unknown = JSON.parse(readItem(STORAGE_KEYS.faceTemplates) ?? '[]');
    return Array.isArray(list) && list.length && mismatches([faceTemplate], list).length === 0 ? (list as FaceTemplate[]) : DEFAULT_FACE_TEMPLATES;
  } catch {
    return DEFAULT_FACE_TEMPLATES;
  }
}

/**
 * What 恢复默认 asks before it acts: it keeps only the three built-in templates, so the custom ones in the list go
 * with it. Null when there is none to lose.
 */
export function restoreDefaultsQuestion(templates: { id: string }[]): string | null {
  const custom = templates.filter((t) => !isBuiltinTemplate(t)).length;
  if (custom === 0) return null;
  return `恢复默认会删除全部 ${custom} 个自定义模板，内置模板改回默认内容；删除的模板不能找回。确定恢复默认吗？`;
}

/** The name of a new template: "自定义模板" followed by the first free number. */
export function nextTemplateName(templates: { name: string }[]): string {
  const names = new Set(templates.map((t) => t.name));
  let n = 1;
  while (names.has(`自定义模板${n}`)) n++;
  return `自定义模板${n}`;
}

export function FaceTemplatesView(_: ViewProps) {
  const [projects, setProjects] = useState<FaceProject[]>([]);
  // Until the stored lists are read, an edit would be overwritten by them, or replace them on save: the lists
  // are shown (the templates from the last visit) but changed only after.
  const [projectsLoaded, setProjectsLoaded] = useState(false);
  const [templatesLoaded, setTemplatesLoaded] = useState(false);
  const [templates, setTemplates] = useState<FaceTemplate[]>(cachedTemplates);
  const [projectError, setProjectError] = useState<string | null>(null);
  const [templateError, setTemplateError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [projectsDirty, setProjectsDirty] = useState(false);
  const [templatesDirty, setTemplatesDirty] = useState(false);
  useUnsavedGuard(projectsDirty || templatesDirty);
  const editProjects = (next: FaceProject[]) => {
    setProjects(next);
    setProjectsDirty(true);
    setNotice(null);
  };
  const editTemplates = (next: FaceTemplate[]) => {
    setTemplates(next);
    setTemplatesDirty(true);
    setNotice(null);
  };

  useEffect(() => {
    medicalFaceProjectsLoad()
      .then((v) => {
        setProjects(v);
        setProjectsLoaded(true);
      })
      .catch((err) => setProjectError(`读取推荐项目失败：${viewError(err, false)}`));
    medicalFaceTemplatesLoad()
      .then((list) => {
        setTemplates(list);
        setTemplatesLoaded(true);
        writeItem(STORAGE_KEYS.faceTemplates, JSON.stringify(list));
      })
      .catch((err) => setTemplateError(`读取模板失败：${viewError(err, false)}`));
  }, []);

  const move = (i: number, dir: -1 | 1) => {
    const j = i + dir;
    if (j < 0 || j >= projects.length) return;
    const next = [...projects];
    [next[i], next[j]] = [next[j], next[i]];
    editProjects(next);
  };
  const saveProjects = async () => {
    setProjectError(null);
    if (projects.some((p) => !p.name.trim())) return setProjectError('推荐项目名称不能为空。');
    try {
      setProjects(await medicalFaceProjectsSave({ projects: projects.map((p, i) => ({ ...p, sortOrder: i })) }));
      setProjectsDirty(false);
      setNotice('推荐项目已保存');
    } catch (err) {
      setProjectError(`保存推荐项目失败：${viewError(err, false)}`);
    }
  };
  const saveTemplates = async (list: FaceTemplate[], prefix: string) => {
    setTemplateError(null);
    const problem = templatesProblem(list);
    if (problem) {
      setNotice(null);
      return setTemplateError(problem);
    }
    try {
      const saved = await medicalFaceTemplatesSave({ templates: list });
      setTemplates(saved);
      setTemplatesDirty(false);
      writeItem(STORAGE_KEYS.faceTemplates, JSON.stringify(saved));
      setNotice(prefix.startsWith('恢复') ? '已恢复默认模板' : '模板已保存');
    } catch (err) {
      setTemplateError(`${prefix}${viewError(err, false)}`);
    }
  };

  return (
    <div className="wl-view" data-view="face">
      <ViewHeader title="看脸建议" />
      <Notice text={notice} />
      <Card title="可推荐项目" actions={<button disabled={!projectsLoaded} onClick={() => void saveProjects()}>保存推荐项目</button>}>
        <ErrorLine text={projectError} />
        <ul className="wl-list">
          {projects.map((p, i) => (
            <li key={`${i}-${p.id}`} className="wl-list-item">
              <input aria-label={`项目名称 ${i + 1}`} value={p.name} onChange={(e) => editProjects(projects.map((x, k) => (k === i ? { ...x, name: e.target.value } : x)))} />
              <button aria-label={`上移：${p.name}`} onClick={() => move(i, -1)}>上移</button>
              <button aria-label={`下移：${p.name}`} onClick={() => move(i, 1)}>下移</button>
              <button onClick={() => editProjects(projects.map((x, k) => (k === i ? { ...x, enabled: !x.enabled } : x)))}>{p.enabled ? '停用' : '启用'}</button>
              <button onClick={() => editProjects(projects.filter((_, k) => k !== i))}>删除</button>
            </li>
          ))}
        </ul>
        <button disabled={!projectsLoaded} onClick={() => editProjects([...projects, { id: '', name: '', enabled: true, sortOrder: projects.length }])}>新增项目</button>
      </Card>
      <Card
        title="看脸模板"
        actions={
          <>
            <button disabled={!templatesLoaded} onClick={() => void saveTemplates(templates, '保存模板失败：')}>保存模板</button>
            <button
              disabled={!templatesLoaded}
              onClick={() => {
                const question = restoreDefaultsQuestion(templates);
                if (question && !confirmAction(question)) return;
                void saveTemplates(DEFAULT_FACE_TEMPLATES, '恢复模板失败：');
              }}
            >
              恢复默认
            </button>
          </>
        }
      >
        <ErrorLine text={templateError} />
        {templates.map((tpl, i) => {
          const builtin = isBuiltinTemplate(tpl);
          return (
            <div key={tpl.id} className="wl-form" data-builtin={builtin ? 'true' : undefined}>
              <input
                aria-label={`模板名称 ${i + 1}`}
                value={tpl.name}
                readOnly={builtin || !templatesLoaded}
                title={builtin ? '内置模板的名称不能修改' : undefined}
                onChange={(e) => editTemplates(templates.map((x, k) => (k === i ? { ...x, name: e.target.value } : x)))}
              />
              <textarea aria-label={`模板内容 ${i + 1}`} value={tpl.body} readOnly={!templatesLoaded} onChange={(e) => editTemplates(templates.map((x, k) => (k === i ? { ...x, body: e.target.value } : x)))} />
              {builtin ? (
                <span className="wl-muted">内置模板，名称固定，不能删除</span>
              ) : (
                <button aria-label={`删除模板：${tpl.name}`} disabled={!templatesLoaded} onClick={() => editTemplates(templates.filter((_, k) => k !== i))}>删除</button>
              )}
            </div>
          );
        })}
        <button disabled={!templatesLoaded} onClick={() => editTemplates([...templates, { id: `template-${Date.now()}`, name: nextTemplateName(templates), body: '' }])}>新增模板</button>
      </Card>
    </div>
  );
}
