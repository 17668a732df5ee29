import { describe, expect, it } from 'vitest';
import { friendlyError, viewError } from './friendlyError';

describe('friendlyError', () => {
  it.each([
    ['TypeError: Network request failed', '服务暂时连不上，请稍后再试；如果一直这样，请退出软件重开。'],
    ['NETWORK REQUEST FAILED', '服务暂时连不上，请稍后再试；如果一直这样，请退出软件重开。'],
    ['EOF occurred in violation of protocol', '网络连接中断了，请再试一次。'],
    ['request timed out after 30s', '处理时间太长，请稍后再试。'],
    ['识别超时', '处理时间太长，请稍后再试。'],
    ['asr_empty_transcript', '这段没听清，请靠近麦克风再说一次。'],
    ['emptyTranscript', '这段没听清，请靠近麦克风再说一次。'],
    ['invalid_credentials', '账号或密码不正确，请检查后再试。'],
    ['password_too_short', '手机号或邮箱格式不正确，密码至少 6 位。'],
    ['account_exists', '这个账号已经注册过，直接登录就可以。'],
    ['self_register_disabled', '暂时不能自助注册，请联系管理员开通账号。'],
    ['asr_not_configured', '语音服务还没准备好，请稍后再试。'],
    ['HTTP 403 Forbidden', '服务账号异常，请联系管理员处理。'],
    ['quota exceeded', 'AI 额度不足或服务太忙，请稍后再试。'],
    ['upstream 502 bad gateway', 'AI 服务暂时不稳定，请稍后再试。'],
    ['microphone blocked', '系统权限没打开，请到设置里检查麦克风或辅助功能。'],
    ['invalid json at line 1', '服务返回内容异常，请再试一次。'],
    ['recording not found', '这条录音已经被清理，不能再播放或重新识别。'],
    ['Command list_vocab not found', '这条录音已经被清理，不能再播放或重新识别。'],
    ['clipboard unavailable', '没有找到输入框，文字已尽量保留，请点一下输入框再试。'],
    ['登录已过期', '登录已过期，请重新登录。'],
    ['code 401', '登录已过期，请重新登录。'],
    ['code 403', '账号权限不足，请联系管理员处理。'],
    ['code 429', '操作太频繁，请等一会儿再试。'],
  ])('maps %j', (input, shown) => {
    expect(friendlyError(input)).toBe(shown);
  });

  it('takes the message of an error object and trims it', () => {
    expect(friendlyError(new Error('  fetch failed  '))).toBe('服务暂时连不上，请稍后再试；如果一直这样，请退出软件重开。');
  });

  it('answers the fallback for an empty text, or the view’s own fallback', () => {
    expect(friendlyError('')).toBe('本次处理失败，请再试一次。');
    expect(friendlyError('   ', '保存失败')).toBe('保存失败');
    expect(friendlyError(null)).toBe('本次处理失败，请再试一次。');
  });

  it('replaces an English-only text no rule matches with the fallback', () => {
    expect(friendlyError('something odd happened (code: x-1)')).toBe('本次处理失败，请再试一次。');
  });

  it('keeps a Chinese failure text, cut to 90 characters', () => {
    expect(friendlyError('保存失败：磁盘已满')).toBe('保存失败：磁盘已满');
    const long = `操作失败${'很'.repeat(100)}`;
    const shown = friendlyError(long);
    expect(Array.from(shown)).toHaveLength(91);
    expect(shown.endsWith('…')).toBe(true);
    expect(friendlyError('其他情况')).toBe('其他情况');
  });
});

describe('viewError', () => {
  it('names a command the program does not offer yet instead of mapping its "not found"', () => {
    expect(viewError('Command get_settings not found', true)).toBe('此功能在当前版本中还不可用。');
    expect(viewError(new Error('Command list_vocab not found'), false)).toBe('此功能在当前版本中还不可用。');
  });
  it('maps other errors only when the view asks for it; Chinese texts stand as they are', () => {
    expect(viewError('recording not found', true)).toBe('这条录音已经被清理，不能再播放或重新识别。');
    expect(viewError('案例不存在，请刷新后重试。', false)).toBe('案例不存在，请刷新后重试。');
  });
  it('never shows a text made only of ASCII characters', () => {
    const argumentError = 'invalid args `completed` for command `medical_todo_toggle`: command medical_todo_toggle missing required key completed';
    expect(viewError(argumentError, false)).toBe('本次处理失败，请再试一次。');
    expect(viewError(argumentError, true, '保存失败，请再试一次。')).toBe('保存失败，请再试一次。');
    expect(viewError('recording not found', false)).toBe('本次处理失败，请再试一次。');
    expect(viewError('ShellExecuteW failed: 2', false, '打不开文件夹。')).toBe('打不开文件夹。');
  });
});
