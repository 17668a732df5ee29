// The interface texts (zh-CN only). Texts with placeholders use "{{name}}".

const zhCN = {
  app: { name: '青禾智语输入法', tagline: '自然说话，顺手成交' },
  shell: { loading: '正在打开青禾智语输入法', loadingHint: '如果停在这里，请重新打开 App。' },
  onboarding: { title: '欢迎使用青禾智语输入法' },
  common: { save: '保存', cancel: '取消', delete: '删除', refresh: '刷新', retry: '重试', close: '关闭', saved: '已保存' },
  capsule: { expand: '展开青禾智语功能胶囊', expandTitle: '点击展开；按住拖动', hint: '拖动可移动；右键隐藏' },
  qa: {
    pin: '固定（不自动关闭）',
    unpin: '取消固定',
    close: '关闭',
    empty: '按 {{recordHotkey}} 开始提问',
    emptyHint: '在任意 app 选中一段文字后，按一次 {{recordHotkey}} 开始录音，再按一次结束并提交。回答会显示在这里，可以连续多轮追问。',
    recording: '录音中…再按一次 {{recordHotkey}} 结束并提问',
    thinking: '正在生成回答…',
    error: '出错了，请稍后再试。',
    retry: '再按 {{recordHotkey}} 重新提问。',
    selectionPreview: '基于选中文本：',
    composer: '输入问题，Enter 发送，Shift+Enter 换行',
  },
  nav: {
    overview: '概览', account: '账号', workspace: '工作后台', customers: '客户档案', knowledge: '业务资料填写',
    hotwords: '热词', face: '看脸模板', reply: '回复设置', cases: '案例库', shortcuts: '快捷键', settings: '基础设置',
    permissions: '权限', logs: '日志和条款', history: '历史', about: '关于',
  },
  history: { title: '历史', search: '搜索原文或结果（Ctrl+K）', clear: '清空', empty: '还没有记录。' },
  settings: { title: '基础设置' },
  modal: {
    updateTitle: '发现新版本 {{version}}',
    updateBody: '新版本 {{version}} 已经可以安装，更新后需要重启软件。',
    updateNow: '现在更新',
    later: '稍后',
    restartNow: '现在重启',
    installed: '新版本已安装，重启后生效。',
    installError: '更新失败',
    progress: '{{progress}}%',
  },
  windowChrome: { minimize: '最小化', close: '关闭' },
  hotkey: { record: '录制', recording: '请按下快捷键…', common: '常用单键：', cancelHint: 'Esc 取消', enabled: '启用' },
} as const;

type Resource = typeof zhCN;

export function t(path: string, values: Record<string, string | number> = {}): string {
  let node: unknown = zhCN as Resource;
  for (const part of path.split('.')) {
    node = node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined;
  }
  const text = typeof node === 'string' ? node : path;
  return text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => (name in values ? String(values[name]) : `{{${name}}}`));
}

export const APP_NAME = zhCN.app.name;
export const APP_TAGLINE = zhCN.app.tagline;
