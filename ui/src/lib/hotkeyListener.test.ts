import { describe, expect, it } from 'vitest';
import { describeHotkeyListener } from './hotkeyListener';

// The status objects as the program's get_hotkey_status writes them.
describe('the hotkey row of the permissions view', () => {
  const capability = { adapter: 'windowsLowLevel', statusHint: '全局快捷键可用' };

  it('shows a failed listener with its reason as an error', () => {
    const status = {
      adapter: 'windowsLowLevel',
      state: 'failed',
      message: 'Windows low-level keyboard hook 安装失败: 无法独占全局按键 Control_R（已被其他程序抢占）',
      lastError: {
        code: 'hook_install_failed',
        message: 'Windows low-level keyboard hook 安装失败: 无法独占全局按键 Control_R（已被其他程序抢占）',
      },
    };
    expect(describeHotkeyListener(capability, status)).toEqual({
      text: '未能启用：Windows low-level keyboard hook 安装失败: 无法独占全局按键 Control_R（已被其他程序抢占）',
      error: true,
    });
  });

  it('falls back to the message when no last error is kept', () => {
    expect(describeHotkeyListener(capability, { state: 'failed', message: '未设置 DISPLAY', lastError: null }))
      .toEqual({ text: '未能启用：未设置 DISPLAY', error: true });
  });

  it('shows a running listener with what the platform offers', () => {
    expect(describeHotkeyListener(capability, { state: 'installed', message: 'Windows 低层键盘 hook 已安装', lastError: null }))
      .toEqual({ text: '已启用 · 全局快捷键可用', error: false });
    expect(describeHotkeyListener(capability, { state: 'starting', message: '正在安装全局快捷键监听（第 1 次）' }))
      .toEqual({ text: '正在启动 · 正在安装全局快捷键监听（第 1 次）', error: false });
  });
});
