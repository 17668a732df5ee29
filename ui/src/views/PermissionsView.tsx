import { useEffect, useState, type ReactNode } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, Needs, ViewHeader } from '../components/ui';
import {
  checkAccessibilityPermission, checkMicrophonePermission, checkNetwork, getHotkeyCapability, getHotkeyStatus,
  getWindowsImeStatus,
  openSystemSettings, requestAccessibilityPermission, requestMicrophonePermission, resetAccessibilityPermissionAndRestartApp,
} from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import { describeHotkeyListener } from '../lib/hotkeyListener';

type RowState = { text: string; error?: boolean } | null;

function useCheck(check: () => Promise<unknown>, describe: (value: unknown) => string | { text: string; error: boolean }) {
  const [state, setState] = useState<RowState>(null);
  // A failed request or settings button: shown beside the state, which stays what the last check found.
  const [failure, setFailure] = useState<string | null>(null);
  const run = () =>
    check()
      .then((v) => {
        const d = describe(v);
        setState(typeof d === 'string' ? { text: d } : d);
      })
      .catch((err) => setState({ text: viewError(err, true), error: true }));
  useEffect(() => {
    void run();
  }, []);
  return { state, run, failure, setFailure };
}

function Row({ title, state, failure, children }: { title: string; state: RowState; failure?: string | null; children?: ReactNode }) {
  return (
    <div className="wl-list-item" data-row={title}>
      <strong>{title}</strong>
      <span className={state?.error ? 'wl-error-text' : 'wl-muted'} data-testid="permission-state">{state ? state.text : '正在检查…'}</span>
      {failure && <span className="wl-error-text" role="alert" data-testid="permission-failure">{failure}</span>}
      <span className="wl-card-actions">{children}</span>
    </div>
  );
}

/** The sentence shown beside a row when one of its buttons failed. */
export function actionFailureText(what: '请求权限' | '打开系统设置' | '重启', error: unknown): string {
  const fallback =
    what === '打开系统设置' ? '没能打开系统设置，请自己打开系统设置检查。' : what === '重启' ? '没能重启软件，请自己退出后再打开。' : '没能请求权限，请到系统设置里打开。';
  return `${what}失败：${viewError(error, true, fallback)}`;
}

const STATUS: Record<string, string> = {
  granted: '已允许', denied: '已拒绝', notDetermined: '未决定', restricted: '受限制', notApplicable: '此系统不需要',
};
const describeStatus = (v: unknown) => STATUS[String(v)] ?? '未知';
// The microphone's "denied" stands for a permission refused and for no microphone at all: the text is true of both.
export const MICROPHONE_UNAVAILABLE = '麦克风不可用（没有找到麦克风，或没有权限）';
export const describeMicrophoneStatus = (v: unknown) => (String(v) === 'denied' ? MICROPHONE_UNAVAILABLE : describeStatus(v));

// The input method's registration (get_windows_ime_status) in the user's words; only Windows has one.
const IME_STATE: Record<string, string> = {
  installed: '已安装', notInstalled: '未安装', registrationBroken: '安装不完整，请重新安装青禾智语输入法',
};
export function describeImeStatus(status: unknown, platform: string): string {
  if (platform !== 'win') return STATUS.notApplicable;
  return IME_STATE[String((status as { state?: unknown } | null)?.state)] ?? '未知';
}

// What a row's buttons can do: nothing where this system needs no such permission, and a request only while the
// permission is not given.
const offersButtons = (row: { state: RowState }) => row.state !== null && row.state.text !== STATUS.notApplicable;
const offersRequest = (row: { state: RowState }) => offersButtons(row) && row.state?.text !== STATUS.granted;

export function PermissionsView(_: ViewProps) {
  const mic = useCheck(() => checkMicrophonePermission(), describeMicrophoneStatus);
  const access = useCheck(() => checkAccessibilityPermission(), describeStatus);
  // What the platform offers and whether the listener runs, with the reason when it could not start.
  const hotkey = useCheck(
    () => Promise.all([getHotkeyCapability(), getHotkeyStatus()]),
    (v) => describeHotkeyListener(...(v as [unknown, unknown])),
  );
  const platform = document.documentElement.getAttribute('data-wl-platform') ?? 'linux';
  const ime = useCheck(() => getWindowsImeStatus(), (v) => describeImeStatus(v, platform));
  const net = useCheck(() => checkNetwork(), (v) => {
    const n = (v ?? {}) as { online?: boolean; latencyMs?: number };
    return n.online ? `网络正常${typeof n.latencyMs === 'number' ? ` · ${n.latencyMs} ms` : ''}` : '网络不可用';
  });
  const act = (row: { setFailure: (s: string | null) => void; run: () => void }, what: '请求权限' | '打开系统设置' | '重启', body: () => Promise<unknown>) => {
    row.setFailure(null);
    return body()
      .then(() => row.run())
      .catch((err) => row.setFailure(actionFailureText(what, err)));
  };
  return (
    <div className="wl-view" data-view="permissions">
      <ViewHeader title="权限" />
      <Card>
        <Row title="麦克风" state={mic.state} failure={mic.failure}>
          {offersRequest(mic) && <Needs command={requestMicrophonePermission}><button onClick={() => act(mic, '请求权限', () => requestMicrophonePermission())}>请求权限</button></Needs>}
          {offersButtons(mic) && <Needs command={openSystemSettings}><button onClick={() => act(mic, '打开系统设置', () => openSystemSettings({ pane: 'microphone' }))}>打开系统设置</button></Needs>}
        </Row>
        <Row title="辅助功能" state={access.state} failure={access.failure}>
          {offersRequest(access) && <Needs command={requestAccessibilityPermission}><button onClick={() => act(access, '请求权限', () => requestAccessibilityPermission())}>请求权限</button></Needs>}
          {offersButtons(access) && <Needs command={openSystemSettings}><button onClick={() => act(access, '打开系统设置', () => openSystemSettings({ pane: 'accessibility' }))}>打开系统设置</button></Needs>}
          {offersButtons(access) && <button onClick={() => act(access, '重启', () => resetAccessibilityPermissionAndRestartApp())}>重启</button>}
        </Row>
        <Row title="快捷键监听" state={hotkey.state} />
        <Row title="输入法" state={ime.state} />
        <Row title="网络" state={net.state}>
          <Needs command={checkNetwork}><button onClick={() => net.run()}>重试</button></Needs>
        </Row>
      </Card>
    </div>
  );
}
