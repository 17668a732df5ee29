import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, ViewHeader, asList } from '../components/ui';
import { accountRequest, CLIENT_VERSION, CommercialApiError, signIn, signOut } from '../lib/account';
import { viewError } from '../lib/friendlyError';
import { readAuth, writeAuth, STORAGE_KEYS, readItem, type StoredAuth } from '../lib/storage';
import { clientPlatform } from '../lib/view';
import { accountStateText, localTime } from '../lib/format';

interface Device {
  deviceId: string;
  deviceName?: string;
  lastSeenAt?: string;
  active?: boolean;
}

// An account-service error as the view shows it: its own text; for a signed-in request a 401 means the
// sign-in has expired.
function accountError(err: unknown, signedIn = false): string {
  if (err instanceof CommercialApiError) {
    if (signedIn && err.status === 401) return '登录已过期，请重新登录。';
    return err.message || viewError(err.code, true);
  }
  return viewError(err, true);
}

function SignInForm({ onSignedIn }: { onSignedIn: (auth: StoredAuth, message: string) => void }) {
  const [login, setLogin] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [resetting, setResetting] = useState(false);
  const platform = document.documentElement.getAttribute('data-wl-platform') ?? 'linux';

  if (resetting) return <ResetForm onDone={onSignedIn} onCancel={() => setResetting(false)} />;
  return (
    <Card title="登录">
      <p className="wl-muted">使用手机号或邮箱及密码登录。</p>
      <form
        className="wl-form"
        onSubmit={async (e) => {
          e.preventDefault();
          if (!login.trim() || !password) {
            setError('请填写手机号或邮箱、密码。');
            return;
          }
          setBusy(true);
          setError(null);
          try {
            onSignedIn(await signIn(login.trim(), password, platform), '登录成功。');
          } catch (err) {
            setError(accountError(err));
          } finally {
            setBusy(false);
          }
        }}
      >
        <input aria-label="手机号或邮箱" placeholder="手机号或邮箱" value={login} onChange={(e) => setLogin(e.target.value)} autoComplete="username" />
        <input aria-label="密码" placeholder="密码" type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password" />
        <div className="wl-row">
          <button type="submit" className="wl-primary" disabled={busy}>登录</button>
          <button type="button" onClick={() => setResetting(true)}>忘记密码</button>
        </div>
        <ErrorLine text={error} />
      </form>
    </Card>
  );
}

function ResetForm({ onDone, onCancel }: { onDone: (auth: StoredAuth, message: string) => void; onCancel: () => void }) {
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [countdown, setCountdown] = useState(0);
  const platform = document.documentElement.getAttribute('data-wl-platform') ?? 'linux';

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((n) => n - 1), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  const phoneOk = /^1\d{10}$/.test(phone.trim());
  const requestCode = async () => {
    setError(null);
    if (!phoneOk) return setError('请输入正确的 11 位手机号。');
    try {
      const answer = await accountRequest<{ resendAfterSeconds?: number }>('/v1/auth/sms/request', {
        method: 'POST',
        body: { phone: phone.trim(), purpose: 'reset_password' },
      });
      setNotice('验证码已发送，请查看手机短信。');
      setCountdown(Math.max(1, Number(answer?.resendAfterSeconds) || 60));
    } catch (err) {
      setError(accountError(err));
    }
  };
  const reset = async () => {
    setError(null);
    if (!phoneOk) return setError('请输入正确的 11 位手机号。');
    if (!code.trim()) return setError('请输入短信验证码。');
    if (password.length < 6) return setError('密码至少需要 6 位。');
    try {
      await accountRequest('/v1/auth/sms/reset-password', { method: 'POST', body: { phone: phone.trim(), code: code.trim(), password } });
      onDone(await signIn(phone.trim(), password, platform), '密码已重置，已经为你登录。');
    } catch (err) {
      setError(accountError(err));
    }
  };
  return (
    <Card title="重置密码">
      <div className="wl-form">
        <input aria-label="手机号" placeholder="11 位手机号" value={phone} onChange={(e) => setPhone(e.target.value)} />
        <div className="wl-row">
          <input aria-label="短信验证码" placeholder="短信验证码" value={code} onChange={(e) => setCode(e.target.value)} />
          <button disabled={countdown > 0} onClick={() => void requestCode()}>{countdown > 0 ? `${countdown} 秒后重发` : '获取验证码'}</button>
        </div>
        <input aria-label="新密码" placeholder="新密码（至少 6 位）" type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
        <div className="wl-row">
          <button className="wl-primary" onClick={() => void reset()}>重置并登录</button>
          <button onClick={onCancel}>返回登录</button>
        </div>
        <Notice text={notice} />
        <ErrorLine text={error} />
      </div>
    </Card>
  );
}

export function AccountView(_: ViewProps) {
  const [auth, setAuth] = useState<StoredAuth | null>(() => readAuth());
  const [record, setRecord] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const refresh = async () => {
    if (!readAuth()) return;
    setError(null);
    try {
      const answer = await accountRequest<Record<string, unknown>>('/v1/client/bootstrap', {
        query: { platform: clientPlatform(navigator.userAgent), appVersion: CLIENT_VERSION },
      });
      setRecord(answer);
    } catch (err) {
      if (err instanceof CommercialApiError && err.status === 401) {
        writeAuth(null);
        setAuth(null);
      }
      setError(accountError(err, true));
    }
  };
  useEffect(() => {
    void refresh();
  }, [auth?.token]);

  if (!auth)
    return (
      <div className="wl-view" data-view="account">
        <ViewHeader title="账号" />
        <Notice text={notice} />
        <ErrorLine text={error} />
        <SignInForm
          onSignedIn={(a, message) => {
            setAuth(a);
            setNotice(message);
            setError(null);
          }}
        />
      </div>
    );

  const account = (record?.account as Record<string, unknown>) ?? auth.account ?? {};
  const devices = asList<Device>(record?.devices).slice(0, 2);
  const ownDevice = readItem(STORAGE_KEYS.nativeDeviceId) ?? readItem(STORAGE_KEYS.deviceId);
  const identity = String(account.login ?? account.email ?? account.phone ?? account.id ?? '');
  return (
    <div className="wl-view" data-view="account">
      <ViewHeader
        title="账号"
        actions={
          <>
            <button onClick={() => void refresh()}>刷新</button>
            <button
              onClick={() =>
                navigator.clipboard
                  ?.writeText(identity)
                  .then(() => setNotice('已复制账号信息。'))
                  .catch((err) => setError(viewError(err, false)))
              }
            >
              复制账号
            </button>
            <button
              onClick={async () => {
                setError(null);
                try {
                  await signOut();
                  setNotice('已退出登录。');
                } catch (err) {
                  setError(`本机已退出，但软件的登录状态没能清除：${viewError(err, true)}请重启软件后再试。`);
                }
                setAuth(null);
                setRecord(null);
              }}
            >
              退出
            </button>
          </>
        }
      />
      <Notice text={notice} />
      <ErrorLine text={error} />
      <Card title="账号信息">
        <p>{identity}</p>
        {accountStateText(account.status) && <p className="wl-muted" data-testid="account-state">{accountStateText(account.status)}</p>}
      </Card>
      <Card title="已绑定设备">
        {devices.length === 0 ? (
          <p className="wl-muted">当前还没有绑定设备。登录成功后会自动绑定这台电脑。</p>
        ) : (
          <ul className="wl-list">
            {devices.map((d) => (
              <li key={d.deviceId} className="wl-list-item">
                <span>{d.deviceName ?? d.deviceId}</span>
                {d.deviceId === ownDevice && <span className="wl-badge">这台设备</span>}
                {d.lastSeenAt && <span className="wl-muted">最近使用：{localTime(d.lastSeenAt)}</span>}
                <span>{d.active === false ? '已解绑' : '可用'}</span>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
