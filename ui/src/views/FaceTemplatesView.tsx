import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, ViewHeader, asList } from '../components/ui';
import { medicalFaceProjectsLoad, medicalFaceProjectsSave, medicalFaceTemplatesLoad, medicalFaceTemplatesSave } from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import { readItem, writeItem, STORAGE_KEYS } from '../lib/storage';

interface FaceProject {
  id: string;
  name: string;
  enabled: boolean;
}
export interface FaceTemplate {
  id: string;
  name: string;
  body: string;
}

export const DEFAULT_FACE_TEMPLATES: FaceTemplate[] = [
  { id: 'weak-sales', name: '弱销售', body: '先肯定客户的底子，只点出一两处可以更好的地方，语气轻松，不主动推荐项目。' },
  { id: 'medium-sales', name: '中销售', body: '说清客户最明显的一两个问题和原因，给出一个适合的项目方向，并说明大概效果。' },
  { id: 'strong-sales', name: '强销售', body: '完整分析客户面部的主要问题，按优先级推荐目标项目，说明效果和时机，邀请客户到院面诊。' },
];

function cachedTemplates(): FaceTemplate[] {
  try {
    const list = JSON.parse(readItem(STORAGE_KEYS.faceTemplates) ?? '[]') as FaceTemplate[];
    return Array.isArray(list) && list.length ? list : DEFAULT_FACE_TEMPLATES;
  } catch {
    return DEFAULT_FACE_TEMPLATES;
  }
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
  const [templates, setTemplates] = useState<FaceTemplate[]>(cachedTemplates);
  const [projectError, setProjectError] = useState<string | null>(null);
  const [templateError, setTemplateError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    medicalFaceProjectsLoad()
      .then((v) => setProjects(asList<FaceProject>(v, 'projects')))
      .catch((err) => setProjectError(`读取推荐项目失败：${viewError(err, false)}`));
    medicalFaceTemplatesLoad()
      .then((v) => {
        const list = asList<FaceTemplate>(v, 'templates');
        setTemplates(list);
        writeItem(STORAGE_KEYS.faceTemplates, JSON.stringify(list));
      })
      .catch((err) => setTemplateError(`读取模板失败：${viewError(err, false)}`));
  }, []);

  const move = (i: number, dir: -1 | 1) => {
    const j = i + dir;
    if (j < 0 || j >= projects.length) return;
    const next = [...projects];
    [next[i], next[j]] = [next[j], next[i]];
    setProjects(next);
  };
  const saveProjects = async () => {
    setProjectError(null);
    if (projects.some((p) => !p.name.trim())) return setProjectError('推荐项目名称不能为空。');
    try {
      await medicalFaceProjectsSave({ projects });
      setNotice('已保存');
    } catch (err) {
      setProjectError(`保存推荐项目失败：${viewError(err, false)}`);
    }
  };
  const saveTemplates = async (list: FaceTemplate[], prefix: string) => {
    setTemplateError(null);
    try {
      await medicalFaceTemplatesSave({ templates: list });
      setTemplates(list);
      writeItem(STORAGE_KEYS.faceTemplates, JSON.stringify(list));
      setNotice('已保存');
    } catch (err) {
      setTemplateError(`${prefix}${viewError(err, false)}`);
    }
  };

  return (
    <div className="wl-view" data-view="face">
      <ViewHeader title="看脸建议" />
      <Notice text={notice} />
      <Card title="可推荐项目" actions={<button onClick={() => void saveProjects()}>保存推荐项目</button>}>
        <ErrorLine text={projectError} />
        <ul className="wl-list">
          {projects.map((p, i) => (
            <li key={p.id} className="wl-list-item">
              <input aria-label="项目名称" value={p.name} onChange={(e) => setProjects(projects.map((x, k) => (k === i ? { ...x, name: e.target.value } : x)))} />
              <button onClick={() => move(i, -1)}>上移</button>
              <button onClick={() => move(i, 1)}>下移</button>
              <button onClick={() => setProjects(projects.map((x, k) => (k === i ? { ...x, enabled: !x.enabled } : x)))}>{p.enabled ? '停用' : '启用'}</button>
              <button onClick={() => setProjects(projects.filter((_, k) => k !== i))}>删除</button>
            </li>
          ))}
        </ul>
        <button onClick={() => setProjects([...projects, { id: `project-${Date.now()}`, name: '', enabled: true }])}>新增项目</button>
      </Card>
      <Card
        title="看脸模板"
        actions={
          <>
            <button onClick={() => void saveTemplates(templates, '保存模板失败：')}>保存模板</button>
            <button onClick={() => void saveTemplates(DEFAULT_FACE_TEMPLATES, '恢复模板失败：')}>恢复默认</button>
          </>
        }
      >
        <ErrorLine text={templateError} />
        {templates.map((tpl, i) => (
          <div key={tpl.id} className="wl-form">
            <input aria-label="模板名称" value={tpl.name} onChange={(e) => setTemplates(templates.map((x, k) => (k === i ? { ...x, name: e.target.value } : x)))} />
            <textarea aria-label="模板内容" value={tpl.body} onChange={(e) => setTemplates(templates.map((x, k) => (k === i ? { ...x, body: e.target.value } : x)))} />
            <button disabled={templates.length <= 1} onClick={() => setTemplates(templates.filter((_, k) => k !== i))}>删除</button>
          </div>
        ))}
        <button onClick={() => setTemplates([...templates, { id: `template-${Date.now()}`, name: nextTemplateName(templates), body: '' }])}>新增模板</button>
      </Card>
    </div>
  );
}
