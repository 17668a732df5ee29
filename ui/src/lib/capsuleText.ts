// The capsule's status line for a dictation state.
import { formatDuration } from './format';
import type { CapsulePayload } from './capsuleState';

export function capsuleStatusLine(p: CapsulePayload, elapsedMs: number): string {
  const t = formatDuration(elapsedMs);
  switch (p.state) {
    case 'transcribing':
      if (p.message) return p.message;
      if (p.operating) return elapsedMs >= 20000 ? `AI 操作较久 ${t}` : 'AI 正在操作';
      if (elapsedMs >= 60000) return `识别卡住 ${t}`;
      if (elapsedMs >= 30000) return `语音识别较慢 ${t}`;
      if (elapsedMs >= 12000) return `还在识别 ${t}`;
      return '正在识别';
    case 'polishing':
      if (p.message) return p.message;
      if (p.operating) return elapsedMs >= 20000 ? `AI 操作较久 ${t}` : 'AI 正在操作';
      if (elapsedMs >= 60000) return `AI 处理卡住 ${t}`;
      if (elapsedMs >= 30000) return `AI 处理较慢 ${t}`;
      if (elapsedMs >= 12000) return `AI 处理中 ${t}`;
      return 'AI 处理中';
    case 'recording':
      if (p.operating) return 'AI 正在操作';
      return p.message || '正在录音';
    case 'done':
      return p.insertedChars > 0 ? `已填入 ${p.insertedChars} 字` : '已完成';
    case 'cancelled':
      return '已取消';
    case 'error':
      return p.message || '处理失败，请重试';
    default:
      return p.operating ? 'AI 正在操作' : '选择一个功能';
  }
}
