import { describe, expect, it } from 'vitest';
import { isBuiltinTemplate, restoreDefaultsQuestion, templatesProblem } from './FaceTemplatesView';
import { keywordsProblem } from './WorkspaceView';
import { emptyCustomersText } from './CustomersView';
import { actionFailureText, describeImeStatus } from './PermissionsView';
import {
  adoptRunningDownloads, downloadButtonLabel, modelStatus, modelsFolderProblem, newestAnswer, progressLine,
} from '../settings/LocalModelsCard';
import type { ModelDownloadProgress } from '../lib/contract';

describe('看脸模板', () => {
  it('knows the built-in templates of both packs by their ids', () => {
    for (const id of ['soft', 'balanced', 'strong', 'content_direction', 'sales_angle', 'xhs_angle', ' soft ']) expect(isBuiltinTemplate({ id })).toBe(true);
    for (const id of ['Soft', 'custom-1a2b', 'template-1766000000000', '']) expect(isBuiltinTemplate({ id })).toBe(false);
  });
  it('refuses a list with an emptied template text, naming the template', () => {
    const soft = { id: 'soft', name: '弱销售', body: '先看面部支撑感。' };
    const custom = { id: 'custom-1', name: '术后关怀', body: '先问恢复情况。' };
    expect(templatesProblem([soft, custom])).toBeNull();
    expect(templatesProblem([{ ...soft, body: ' \n ' }, custom])).toBe('模板“弱销售”的内容不能为空，请填写后再保存；内置模板不能删除。');
    expect(templatesProblem([soft, { ...custom, body: '' }])).toBe('模板“术后关怀”的内容不能为空，请填写后再保存；不需要这个模板可以点“删除”。');
    expect(templatesProblem([soft, { id: 'template-1', name: '  ', body: '' }])).toContain('模板“新模板”的内容不能为空');
  });
  it('asks before 恢复默认 removes custom templates, naming how many', () => {
    const builtins = [{ id: 'soft' }, { id: 'balanced' }, { id: 'strong' }];
    expect(restoreDefaultsQuestion(builtins)).toBeNull();
    expect(restoreDefaultsQuestion([...builtins, { id: 'custom-1a' }, { id: 'template-1766000000000' }])).toBe(
      '恢复默认会删除全部 2 个自定义模板，内置模板改回默认内容；删除的模板不能找回。确定恢复默认吗？',
    );
  });
});

describe('行为关键词', () => {
  it('keeps at least one keyword', () => {
    expect(keywordsProblem(['提醒我'], '记录提醒')).toBeNull();
    expect(keywordsProblem([], '记录提醒')).toBe('“记录提醒”至少要保留一个关键词；不想用这个行为，请关掉右边的“启用”。');
  });
});

describe('客户档案', () => {
  it('tells an empty search apart from an empty list', () => {
    expect(emptyCustomersText('王先生')).toBe('没有找到和“王先生”匹配的客户，换个编号、姓名或备注再搜。');
    expect(emptyCustomersText('  ')).toBe('还没有客户档案。点击“新建客户”先建一个 1 号客户。');
  });
});

describe('权限', () => {
  it('tells the input method’s state in plain words, and that other systems need none', () => {
    const cases: Array<[unknown, string, string]> = [
      [{ state: 'installed', message: '青禾智语输入法 TSF 输入法注册正常' }, 'win', '已安装'],
      [{ state: 'notInstalled', message: '未找到青禾智语输入法 TSF 输入法注册信息' }, 'win', '未安装'],
      [{ state: 'registrationBroken', message: 'Wordlark COM registration is missing' }, 'win', '安装不完整，请重新安装青禾智语输入法'],
      [{ state: 'notInstalled' }, 'linux', '此系统不需要'],
      [null, 'win', '未知'],
    ];
    for (const [status, platform, text] of cases) expect(describeImeStatus(status, platform)).toBe(text);
  });
  it('names the button that failed, in Chinese', () => {
    expect(actionFailureText('打开系统设置', 'ShellExecuteW failed: 2')).toBe('打开系统设置失败：没能打开系统设置，请自己打开系统设置检查。');
    expect(actionFailureText('打开系统设置', '系统设置程序没有安装')).toBe('打开系统设置失败：系统设置程序没有安装');
    expect(actionFailureText('请求权限', 'microphone permission is denied')).toBe('请求权限失败：系统权限没打开，请到设置里检查麦克风或辅助功能。');
    expect(actionFailureText('重启', new Error('exec failed'))).toBe('重启失败：没能重启软件，请自己退出后再打开。');
  });
});

describe('本地模型', () => {
  const report = (over: Partial<ModelDownloadProgress>): ModelDownloadProgress => ({
    modelId: 'paraformer-zh', file: '', fileIndex: 0, fileCount: 2, bytesDownloaded: 0, bytesTotal: 0, phase: 'progress', error: null, ...over,
  });
  const onDisk = { cached: false, downloadedBytes: 20 };
  it('shows one amount for a download', () => {
    // While it runs the amount is in the progress line alone, whatever the catalog counted on disk.
    const running = report({ bytesDownloaded: 68_681_728, bytesTotal: 240_000_000 });
    expect(modelStatus(onDisk, running)).toBe('下载中');
    expect(progressLine(running, '继续下载')).toBe('下载中 65.5 MB / 228.9 MB（28%）');
    // After a cancel both lines name the amount of the last report.
    const cancelled = report({ phase: 'cancelled', bytesDownloaded: 8_388_608, bytesTotal: 25_165_844 });
    expect(modelStatus(onDisk, cancelled)).toBe('已下载 8.0 MB');
    expect(progressLine(cancelled, '继续下载')).toBe('已取消，已保留 8.0 MB / 24.0 MB（33%）；没下完的那一段（最多 8 MB）下次会从头再下');
    // A report sent before the file list was known names no amount: the catalog's stands.
    expect(modelStatus(onDisk, report({ phase: 'failed', error: '拉文件清单失败: x' }))).toBe('已下载 20 B');
    expect(modelStatus({ cached: false, downloadedBytes: 0 })).toBe('未下载');
    expect(modelStatus({ cached: true, downloadedBytes: 5 }, running)).toBe('已下载');
  });
  it('takes a running download from the catalog only for a model it has heard nothing of', () => {
    const reported = report({ bytesDownloaded: 3_000_000, bytesTotal: 24_000_000 });
    const heard = report({ bytesDownloaded: 5_000_000, bytesTotal: 24_000_000 });
    const models = [
      { alias: 'paraformer-zh', download: reported },
      { alias: 'sense-voice', download: null },
      { alias: 'whisper-tiny', download: { phase: 'progress' } },
    ];
    expect(adoptRunningDownloads({}, models)).toEqual({ 'paraformer-zh': reported });
    expect(adoptRunningDownloads({ 'paraformer-zh': heard }, models)).toEqual({ 'paraformer-zh': heard });
    const none = {};
    expect(adoptRunningDownloads(none, [{ alias: 'sense-voice', download: null }])).toBe(none);
  });
  it('tells a failed download as a sentence that names the button the row shows', () => {
    const error = '拉文件清单失败: HF tree API GET 失败: http://127.0.0.1:9/x: error sending request for url';
    const failed = report({ phase: 'failed', error });
    const fresh = { cached: false, downloadedBytes: 0 };
    expect(downloadButtonLabel(fresh, failed)).toBe('下载');
    expect(progressLine(failed, downloadButtonLabel(fresh, failed))).toBe('网络连接失败，没能从模型服务器下载，请检查网络后点“下载”。');
    expect(downloadButtonLabel(onDisk, failed)).toBe('继续下载');
    const cancelled = report({ phase: 'cancelled', bytesDownloaded: 4096, bytesTotal: 8192 });
    expect(downloadButtonLabel(fresh, cancelled)).toBe('继续下载');
  });
  it('keeps the newest catalog when an older read answers last', async () => {
    const answers: Array<(value: string) => void> = [];
    const read = newestAnswer(() => new Promise<string>((resolve) => answers.push(resolve)));
    const during = read();
    const after = read();
    answers[1]('after the download');
    expect(await after).toBe('after the download');
    answers[0]('during the download');
    expect(await during).toBe('after the download');
    const later = read();
    answers[2]('later');
    expect(await later).toBe('later');
  });
  it('shows a start before the file list is known without figures', () => {
    expect(progressLine(report({ phase: 'started', fileCount: 0 }), '下载')).toBe('准备下载');
    const listed = report({ phase: 'started', bytesDownloaded: 1024, bytesTotal: 4096 });
    expect(progressLine(listed, '下载')).toBe('准备下载 1.0 KB / 4.0 KB（25%）');
  });
  it.each([
    ['relative/models', false],
    ['models', false],
    ['./models', false],
    ['~/models', false],
    ['D:模型', false],
    ['/home/user/青禾模型', true],
    ['D:\\青禾模型', true],
    ['d:/models', true],
    ['\\\\nas\\models', true],
    ['', true],
  ])('takes %j as a models folder: %s', (folder, accepted) => {
    const problem = modelsFolderProblem(folder);
    expect(problem === null).toBe(accepted);
    if (problem) expect(problem).toContain('完整路径');
  });
});
