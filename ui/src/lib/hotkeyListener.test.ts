import { describe, expect, it } from 'vitest';
import { describeHotkeyListener } from './hotkeyListener';

// The status objects as the program's get_hotkey_status writes them; the row speaks plain Chinese.
describe('the hotkey row of the permissions view', () => {
  const capability = { adapter: 'windowsLowLevel', statusHint: '默认建议使用“右Ctrl + 单击”。若无响应，可在权限页查看 hook 安装状态。' };

  it('shows a failed listener with its reason as an error, a reason with English as a plain sentence', () => {
    const cases: Array<[unknown, string]> = [
      [{ code: 'hook_install_failed', message: 'Windows low-level keyboard hook 安装失败: 无法独占全局按键 Control_R（已被其他程序抢占）' },
        '未能启用：全局快捷键监听没能启动，请重启软件后再试；原因已记在错误日志里。'],
      [{ code: 'hook_install_failed', message: '键盘被其他程序独占' }, '未能启用：键盘被其他程序独占'],
    ];
    for (const [lastError, text] of cases) {
      expect(describeHotkeyListener(capability, { adapter: 'windowsLowLevel', state: 'failed', message: null, lastError })).toEqual({ text, error: true });
    }
  });

  it('falls back to the message when no last error is kept', () => {
    expect(describeHotkeyListener(capability, { state: 'failed', message: '快捷键监听已停止', lastError: null }))
      .toEqual({ text: '未能启用：快捷键监听已停止', error: true });
  });

  it('shows a running or starting listener without the adapter or the hint', () => {
    expect(describeHotkeyListener(capability, { state: 'installed', message: 'Windows 低层键盘 hook 已安装', lastError: null }))
      .toEqual({ text: '已启用', error: false });
    expect(describeHotkeyListener(capability, { state: 'starting', message: '正在安装全局快捷键监听（第 1 次）' }))
      .toEqual({ text: '正在启动', error: false });
    expect(describeHotkeyListener({ adapter: 'unavailable' }, {})).toEqual({ text: '此系统不支持全局快捷键', error: false });
  });
});
