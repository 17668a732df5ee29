import { describe, expect, it } from 'vitest';
import { KEY_STORE_MISSING, downloadFailureText, friendlyError, viewError } from './friendlyError';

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
    ['write system credential vault manifest', KEY_STORE_MISSING],
    ['read system credential vault __manifest', KEY_STORE_MISSING],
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

describe('downloadFailureText', () => {
  const NETWORK = '网络连接失败，没能从模型服务器下载，请检查网络后点“继续下载”。';
  const SERVER = '模型服务器拒绝了下载或出了故障，没能下载，请稍后点“继续下载”再试。';
  const DISK = '磁盘空间不够，请清理磁盘或把模型存放文件夹换到空间更大的磁盘后再下载。';
  const CHECK = '下载的文件没有通过校验，出错的文件已删除，请点“继续下载”重新下载。';
  const FOLDER = '模型文件写不进存放文件夹，请检查文件夹是否可写。';
  const CANCELLED = '下载已取消，已下完的部分下次不用重下，没下完的那一段（最多 8 MB）会从头再下。';
  const OTHER = '模型下载失败，请稍后点“继续下载”再试。';
  // Error chains as a failed download reports them.
  it.each([
    ['拉文件清单失败: HF tree API GET 失败: http://127.0.0.1:9/api/models/a/b/tree/main: error sending request for url (http://127.0.0.1:9/api/models/a/b/tree/main): Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', NETWORK],
    ['拉文件清单失败: HF tree API HTTP 502 Bad Gateway: https://hub.example.test/api/models/a/b/tree/main', SERVER],
    ['拉文件清单失败: HF tree API HTTP 500 Internal Server Error: http://127.0.0.1:4567/api/models/a/b/tree/main', SERVER],
    ['file model.int8.onnx: chunk [0-8388607]: short answer: 100 of 8388608 bytes (bytes=0-8388607)', NETWORK],
    ['file model.int8.onnx: HTTP 404 Not Found for https://hub.example.test/a/b/resolve/main/model.int8.onnx', SERVER],
    ['file model.int8.onnx: chunk [0-8388607]: HTTP GET http://127.0.0.1:9/a/b/resolve/main/model.int8.onnx failed', NETWORK],
    ['file model.int8.onnx: 磁盘空间不足：model.int8.onnx 需要 25165824 字节，可用 1024 字节', DISK],
    ['file model.int8.onnx: chunk [0-8388607]: write chunk failed: No space left on device', DISK],
    ['file tokens.txt: SHA-256 不匹配: /models/paraformer-zh/tokens.txt actual=ab12 expected=cd34', CHECK],
    ['file tokens.txt: 文件大小不匹配: /models/paraformer-zh/tokens.txt actual=1 expected=2', CHECK],
    ['file model.int8.onnx: downloaded size 10 != expected 20', CHECK],
    ['file model.int8.onnx: create partial failed: /models/model.int8.partial: Permission denied', FOLDER],
    ['file model.int8.onnx: cancelled', CANCELLED],
    ['release archive file info missing', OTHER],
    ['', OTHER],
  ])('%#: %s', (chain, shown) => {
    expect(downloadFailureText(chain, '继续下载')).toBe(shown);
  });
  it('sends the user to the button the row shows', () => {
    expect(downloadFailureText('拉文件清单失败: HF tree API HTTP 404 Not Found: http://127.0.0.1:9/x', '下载')).toBe(
      '模型服务器拒绝了下载或出了故障，没能下载，请稍后点“下载”再试。');
    expect(downloadFailureText('拉文件清单失败: HF tree API GET 失败: http://127.0.0.1:9/x: Couldn\'t connect to server', '下载')).toBe(
      '网络连接失败，没能从模型服务器下载，请检查网络后点“下载”。');
    expect(downloadFailureText('release archive file info missing', '下载')).toBe('模型下载失败，请稍后点“下载”再试。');
    expect(downloadFailureText('file tokens.txt: SHA-256 不匹配: x', '下载')).toBe(
      '下载的文件没有通过校验，出错的文件已删除，请点“下载”重新下载。');
  });
  it('never shows an address or the chain’s own words', () => {
    const chain = '拉文件清单失败: HF tree API GET 失败: http://127.0.0.1:9/x: error sending request for url (http://127.0.0.1:9/x)';
    const shown = downloadFailureText(new Error(chain), '下载');
    expect(shown).not.toMatch(/https?:|HF tree|GET|error sending/);
  });
});
