// Turns an error of a command or a service into a sentence a user can act on.
import { invokeOrMock } from '../framework/bridge';

export const DEFAULT_FALLBACK = '本次处理失败，请再试一次。';

/** A key that could not be read or kept because the computer has no usable key store. */
export const KEY_STORE_MISSING =
  '这台电脑的系统密钥库（钥匙串）用不了，密钥没能保存。请确认系统的密钥服务（如 GNOME 密钥环）已启动并解锁后再试。';

const RULES: ReadonlyArray<readonly [readonly string[], string]> = [
  [['system credential vault', 'secret service', 'org.freedesktop.secrets'], KEY_STORE_MISSING],
  [
    ['load failed', 'failed to fetch', 'networkerror', 'network request failed', 'fetch failed', 'dns', 'network is unreachable'],
    '服务暂时连不上，请稍后再试；如果一直这样，请退出软件重开。',
  ],
  [
    ['eof occurred', 'unexpected eof', 'connection closed', 'socket closed', 'closed before', 'broken pipe'],
    '网络连接中断了，请再试一次。',
  ],
  [['timeout', 'timed out', '超时'], '处理时间太长，请稍后再试。'],
  [
    ['asr returned empty transcript', 'emptytranscript', 'asr_empty_transcript', 'asr_invalid_payload', '没有识别到语音', '没听清', 'no final result', 'empty transcript'],
    '这段没听清，请靠近麦克风再说一次。',
  ],
  [['invalid_credentials', '账号或密码不正确'], '账号或密码不正确，请检查后再试。'],
  [['email_or_password_invalid', '手机号或邮箱格式', 'password_too_short'], '手机号或邮箱格式不正确，密码至少 6 位。'],
  [['account_exists', '已经注册'], '这个账号已经注册过，直接登录就可以。'],
  [['self_register_disabled', '不能自助注册'], '暂时不能自助注册，请联系管理员开通账号。'],
  [['asr_not_configured', '语音识别服务未配置', '语音服务还没准备好'], '语音服务还没准备好，请稍后再试。'],
  [
    ['asr_http_401', 'asr_http_403', 'http 401', 'http 403', 'status 401', 'status 403', 'unauthorized', 'forbidden', '凭据', '认证', '账号被拒'],
    '服务账号异常，请联系管理员处理。',
  ],
  [
    ['asr_http_429', 'http 429', 'status 429', 'quota', '额度', 'insufficient', 'too many requests', 'rate limit'],
    'AI 额度不足或服务太忙，请稍后再试。',
  ],
  [
    ['asr_http_5xx', 'http 5xx', 'status 5xx', '500', '502', '503', '504', 'server error'],
    'AI 服务暂时不稳定，请稍后再试。',
  ],
  [
    ['permission', 'accessibility', 'microphone', '麦克风', '辅助功能', '录音权限', '权限'],
    '系统权限没打开，请到设置里检查麦克风或辅助功能。',
  ],
  [
    ['parse', 'invalid json', 'extra data', 'invalid response', 'decode', 'json', '解析失败', '返回异常'],
    '服务返回内容异常，请再试一次。',
  ],
  [['recording not found', 'not found', 'empty recording'], '这条录音已经被清理，不能再播放或重新识别。'],
  [
    ['clipboard unavailable', 'clipboard', 'copy', 'paste', 'insert', 'focus', '输入框', '粘贴', '填入'],
    '没有找到输入框，文字已尽量保留，请点一下输入框再试。',
  ],
  [['401', '登录已过期'], '登录已过期，请重新登录。'],
  [['403'], '账号权限不足，请联系管理员处理。'],
  [['429'], '操作太频繁，请等一会儿再试。'],
];

// A text made only of ASCII characters is never Chinese a user could read (argument errors with their backticks
// included): it is shown as the fallback and kept in the log.
const ASCII_ONLY = /^[\x00-\x7F]*$/;
const KEEP_WORDS = ['失败', '错误', '异常', '不可用'];

/** The text of an error value: an Error's message, a string as it is, anything else as text. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  return error == null ? '' : String(error);
}

function cut(text: string): string {
  const chars = Array.from(text);
  return chars.length > 90 ? `${chars.slice(0, 90).join('')}…` : text;
}

/** The sentence shown for an error: the first matching rule, else the text (cut) or the fallback. */
export function friendlyError(error: unknown, fallback: string = DEFAULT_FALLBACK): string {
  const text = errorText(error).trim();
  if (!text) return fallback;
  const lower = text.toLowerCase();
  for (const [words, shown] of RULES) {
    if (words.some((w) => lower.includes(w.toLowerCase()))) return shown;
  }
  if (KEEP_WORDS.some((w) => text.includes(w))) return cut(text);
  if (ASCII_ONLY.test(text)) return fallback;
  return cut(text);
}

const MISSING_COMMAND = /^Command [A-Za-z0-9_:|]+ not found$/;

/**
 * The text a view shows for a failed call. A command this build of the program does not offer yet is named as
 * such (the friendly table would take its "not found" for a lost recording); anything else goes through the
 * friendly table when the view asks for it, else stands as it is.
 */
export function viewError(error: unknown, friendly: boolean, fallback?: string): string {
  const text = errorText(error).trim();
  if (MISSING_COMMAND.test(text)) return MISSING_FEATURE;
  if (text && ASCII_ONLY.test(text)) {
    reportRawError(text);
    return friendly ? friendlyError(error, fallback) : (fallback ?? DEFAULT_FALLBACK);
  }
  return friendly ? friendlyError(error, fallback) : cut(text);
}

export const MISSING_FEATURE = '此功能在当前版本中还不可用。';

/** Whether an error says that this build of the program has no such command. */
export function isMissingCommand(error: unknown): boolean {
  return MISSING_COMMAND.test(errorText(error).trim());
}

/** Keeps a raw error text that the user is not shown in the program's log. */
export function reportRawError(text: string): void {
  invokeOrMock('log_client_error', { message: `[view] ${text}` }).catch(() => {});
}

// What went wrong in a model download, told apart by the words of the error chain (first match wins: a chain
// that was cancelled after a failure elsewhere names the failure first). A sentence that sends the user to the
// download button names it as the row shows it (`retry`).
const DOWNLOAD_RULES: ReadonlyArray<readonly [RegExp, (retry: string) => string]> = [
  [/磁盘空间不足|no space left|enospc|disk full|quota exceeded/i, () => '磁盘空间不够，请清理磁盘或把模型存放文件夹换到空间更大的磁盘后再下载。'],
  [/sha-?256|大小不匹配|size mismatch|downloaded size|was not recorded|校验/i,
    (retry) => `下载的文件没有通过校验，出错的文件已删除，请点“${retry}”重新下载。`],
  [/permission denied|read-only|eacces|erofs|write chunk failed|create partial failed|open partial|create .*dir failed|write sentinel failed/i,
    () => '模型文件写不进存放文件夹，请检查文件夹是否可写。'],
  // The server answered, with a refusal or a failure of its own ("HTTP 404 Not Found", "HTTP 500 ..."): the
  // network is fine and checking it would not help.
  [/\bHTTP [45]\d\d\b/, (retry) => `模型服务器拒绝了下载或出了故障，没能下载，请稍后点“${retry}”再试。`],
  [/清单|http|request|connect|resolve|dns|timed out|timeout|tls|ssl|socket|network|short answer|reset by peer|eof/i,
    (retry) => `网络连接失败，没能从模型服务器下载，请检查网络后点“${retry}”。`],
  [/cancel|已取消/i, () => '下载已取消，已下完的部分下次不用重下，没下完的那一段（最多 8 MB）会从头再下。'],
];

/**
 * The sentence shown for a failed model download: network, disk space, a failed check or a cancel, else a
 * general one, naming the button that starts it again as the user sees it. The error chain itself (with its
 * addresses) belongs in the program's log, never on the page.
 */
export function downloadFailureText(error: unknown, retry: string): string {
  const text = errorText(error).trim();
  for (const [pattern, shown] of DOWNLOAD_RULES) if (pattern.test(text)) return shown(retry);
  return `模型下载失败，请稍后点“${retry}”再试。`;
}
