import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ViewHeader } from '../components/ui';
import { invokeOrMock } from '../framework/bridge';
import { APP_NAME, APP_TAGLINE } from '../lib/i18n';
import { CLIENT_VERSION } from '../lib/account';

export function AboutView(_: ViewProps) {
  const [version, setVersion] = useState(CLIENT_VERSION);
  useEffect(() => {
    invokeOrMock<string>('plugin:app|version', {}, () => CLIENT_VERSION)
      .then((v) => v && setVersion(v))
      .catch(() => undefined);
  }, []);
  return (
    <div className="wl-view" data-view="about">
      <ViewHeader title="关于" />
      <Card>
        <img src="/AppIcon.png" alt="" width={64} height={64} />
        <h3>{APP_NAME}</h3>
        <p>{APP_TAGLINE}</p>
        <p className="wl-muted">版本 {version}</p>
        <p className="wl-muted">开发者联系：在“日志和条款”中导出错误日志，连同问题描述发给为你开通账号的管理员。</p>
      </Card>
    </div>
  );
}
