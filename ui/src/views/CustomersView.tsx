import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, ViewHeader, asList, mayDropUnsavedEdits, useUnsavedGuard } from '../components/ui';
import { accountRequest, CommercialApiError } from '../lib/account';
import { viewError } from '../lib/friendlyError';
import { readAuth } from '../lib/storage';
import { localTime } from '../lib/format';

// A customer profile as the account service keeps it.
interface Customer {
  id: string;
  customerNo?: string | null;
  displayName?: string | null;
  stage?: string | null;
  intendedProjects?: string | null;
  concerns?: string | null;
  remark?: string | null;
  nextFollowUp?: string | null;
}
interface TimelineEntry {
  id?: string;
  content?: string | null;
  createdAt?: string | null;
}

/** A text field of a service record: its text, trimmed; anything else (a list, a number, an object) reads as empty. */
export function textOf(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** What an empty list of customers means: none match the search, or none were made yet. */
export function emptyCustomersText(searched: string): string {
  const q = searched.trim();
  return q ? `没有找到和“${q}”匹配的客户，换个编号、姓名或备注再搜。` : '还没有客户档案。点击“新建客户”先建一个 1 号客户。';
}

const STAGES = ['刚咨询', '已报价', '跟进中', '已预约', '已到院'];

function apiError(err: unknown): string {
  return err instanceof CommercialApiError ? err.message : viewError(err, true);
}

/** What a refused change of a saved customer says: a service without that call and a gone customer both answer so. */
export const CHANGE_NOT_ACCEPTED = '账号服务找不到这个客户，或者还不支持修改客户资料，这次的修改没有保存。';

/** The text of a failed change of a saved customer. */
export function changeError(err: unknown): string {
  if (err instanceof CommercialApiError && [404, 405, 501].includes(err.status)) return CHANGE_NOT_ACCEPTED;
  return apiError(err);
}

// The forms of the customer that is open: opening another one replaces them.
const PROFILE = 'customer-profile';

type CustomerFields = Record<
  'customerNo' | 'displayName' | 'stage' | 'nextFollowUp' | 'intendedProjects' | 'remark' | 'concerns',
  string
>;

/** The form's fields of a customer: its texts, the first stage when it has none. */
export function customerFields(customer: Customer | null): CustomerFields {
  return {
    customerNo: textOf(customer?.customerNo),
    displayName: textOf(customer?.displayName),
    stage: textOf(customer?.stage) || STAGES[0],
    nextFollowUp: textOf(customer?.nextFollowUp),
    intendedProjects: textOf(customer?.intendedProjects),
    remark: textOf(customer?.remark),
    concerns: textOf(customer?.concerns),
  };
}

// The fields of a customer, for a new one or to change a saved one; `save` sends them, trimmed.
function CustomerForm({ title, customer, save, onCancel, scope, failure = apiError }: {
  title: string;
  customer: Customer | null;
  save: (fields: CustomerFields) => Promise<void>;
  onCancel: () => void;
  // The part of the view the form belongs to, for the question before it is replaced.
  scope?: string;
  failure?: (err: unknown) => string;
}) {
  const [initial] = useState<CustomerFields>(() => customerFields(customer));
  const [form, setForm] = useState<CustomerFields>(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useUnsavedGuard(JSON.stringify(form) !== JSON.stringify(initial), scope);
  const set = (key: keyof CustomerFields) => (e: { target: { value: string } }) =>
    setForm({ ...form, [key]: e.target.value });
  const stages = STAGES.includes(form.stage) ? STAGES : [form.stage, ...STAGES];
  return (
    <Card title={title}>
      <div className="wl-form">
        <input aria-label="客户编号" placeholder="客户编号" value={form.customerNo} onChange={set('customerNo')} />
        <input aria-label="姓名或备注名" placeholder="姓名或备注名" value={form.displayName} onChange={set('displayName')} />
        <select aria-label="当前阶段" value={form.stage} onChange={set('stage')}>
          {stages.map((s) => <option key={s}>{s}</option>)}
        </select>
        <input aria-label="下次跟进" placeholder="下次跟进" value={form.nextFollowUp} onChange={set('nextFollowUp')} />
        <input aria-label="意向项目" placeholder="意向项目" value={form.intendedProjects} onChange={set('intendedProjects')} />
        <textarea aria-label="备注" placeholder="备注" value={form.remark} onChange={set('remark')} />
        <textarea aria-label="核心顾虑" placeholder="核心顾虑" value={form.concerns} onChange={set('concerns')} />
        <ErrorLine text={error} />
        <div className="wl-row">
          <button
            className="wl-primary"
            disabled={busy}
            onClick={async () => {
              if (!form.customerNo.trim()) return setError('请先填写客户编号，例如 1。');
              const fields = Object.fromEntries(Object.entries(form).map(([k, v]) => [k, v.trim()])) as CustomerFields;
              setBusy(true);
              try {
                await save(fields);
              } catch (err) {
                setError(failure(err));
              } finally {
                setBusy(false);
              }
            }}
          >
            保存
          </button>
          <button onClick={onCancel}>取消</button>
        </div>
      </div>
    </Card>
  );
}

function CustomerProfile({ customer, onChanged }: { customer: Customer; onChanged: (customer: Customer) => void }) {
  const [editing, setEditing] = useState(false);
  const [timeline, setTimeline] = useState<TimelineEntry[]>([]);
  const [note, setNote] = useState('');
  const [error, setError] = useState<string | null>(null);
  useUnsavedGuard(note.trim() !== '', PROFILE);
  const path = `/v1/customers/${encodeURIComponent(customer.id)}/timeline`;
  const load = () =>
    accountRequest<{ timeline?: TimelineEntry[] }>(path)
      .then((a) => setTimeline(asList<TimelineEntry>(a?.timeline)))
      .catch((err) => setError(apiError(err)));
  useEffect(() => {
    void load();
    setEditing(false);
  }, [customer.id]);
  if (editing)
    return (
      <CustomerForm
        title={`修改 ${textOf(customer.customerNo)}号客户`}
        customer={customer}
        scope={PROFILE}
        failure={changeError}
        save={async (fields) => {
          const answer = await accountRequest<{ customer?: Customer }>(
            `/v1/customers/${encodeURIComponent(customer.id)}`,
            { method: 'PATCH', body: fields },
          );
          const saved =
            answer?.customer && typeof answer.customer === 'object' ? answer.customer : { ...customer, ...fields };
          setEditing(false);
          onChanged({ ...saved, id: customer.id });
        }}
        onCancel={() => setEditing(false)}
      />
    );
  return (
    <Card title={`${textOf(customer.customerNo)}号客户 ${textOf(customer.displayName)}`}>
      <div className="wl-row">
        <button onClick={() => setEditing(true)}>修改资料</button>
      </div>
      {textOf(customer.stage) && <p>当前阶段：{textOf(customer.stage)}</p>}
      {textOf(customer.nextFollowUp) && (
        <p data-testid="customer-next-follow-up">下次跟进：{textOf(customer.nextFollowUp)}</p>
      )}
      {textOf(customer.intendedProjects) && <p>意向项目：{textOf(customer.intendedProjects)}</p>}
      {textOf(customer.concerns) && <p>核心顾虑：{textOf(customer.concerns)}</p>}
      {textOf(customer.remark) && <p>备注：{textOf(customer.remark)}</p>}
      <ul className="wl-list">
        {timeline.map((t, i) => (
          <li key={t.id ?? i} className="wl-list-item">
            <span>{textOf(t.content)}</span>
            <span className="wl-muted">{localTime(textOf(t.createdAt))}</span>
          </li>
        ))}
      </ul>
      <div className="wl-row">
        <input aria-label="跟进记录" placeholder="记一笔跟进" value={note} onChange={(e) => setNote(e.target.value)} />
        <button
          onClick={async () => {
            if (!note.trim()) return;
            try {
              await accountRequest(path, { method: 'POST', body: { content: note.trim() } });
              setNote('');
              await load();
            } catch (err) {
              setError(apiError(err));
            }
          }}
        >
          记录
        </button>
      </div>
      <ErrorLine text={error} />
    </Card>
  );
}

export function CustomersView({ navigate }: ViewProps) {
  const signedIn = Boolean(readAuth());
  const [query, setQuery] = useState('');
  const [customers, setCustomers] = useState<Customer[] | null>(null);
  // The search the shown list answers (the field may have changed since).
  const [searched, setSearched] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [selected, setSelected] = useState<Customer | null>(null);

  const search = async () => {
    const q = query.trim();
    try {
      const answer = await accountRequest<{ customers?: Customer[] }>('/v1/customers', {
        query: q ? { q, limit: '100' } : { limit: '100' },
      });
      setCustomers(asList<Customer>(answer?.customers).filter((c) => c && typeof c === 'object' && typeof c.id === 'string' && c.id));
      setSearched(q);
      setError(null);
    } catch (err) {
      setError(apiError(err));
    }
  };
  useEffect(() => {
    if (signedIn) void search();
  }, [signedIn]);

  if (!signedIn)
    return (
      <div className="wl-view" data-view="customers">
        <ViewHeader title="客户档案" />
        <p className="wl-notice">
          请先登录账号后再使用客户档案。
          <button className="wl-link" onClick={() => navigate('account')}>去登录账号</button>
        </p>
      </div>
    );
  return (
    <div className="wl-view" data-view="customers">
      <ViewHeader title="客户档案" actions={<button onClick={() => setCreating(true)}>新建客户</button>} />
      <form
        className="wl-row"
        onSubmit={(e) => {
          e.preventDefault();
          void search();
        }}
      >
        <input aria-label="搜索客户" placeholder="搜编号、姓名或备注" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button type="submit">搜索</button>
      </form>
      <ErrorLine text={error} />
      {creating && (
        <CustomerForm
          title="新建客户"
          customer={null}
          save={async (fields) => {
            await accountRequest('/v1/customers', { method: 'POST', body: fields });
            setCreating(false);
            void search();
          }}
          onCancel={() => setCreating(false)}
        />
      )}
      {customers && customers.length === 0 && <p className="wl-muted" data-testid="customers-empty">{emptyCustomersText(searched)}</p>}
      <div className="wl-grid">
        {(customers ?? []).map((c) => (
          <button key={c.id} className="wl-card wl-customer" aria-label={`打开 ${textOf(c.customerNo)}号客户 ${textOf(c.displayName)}`} onClick={() => {
            if (c.id !== selected?.id && !mayDropUnsavedEdits(PROFILE)) return;
            setSelected(c);
          }}>
            <strong>{textOf(c.customerNo)}号客户</strong>
            <span>{textOf(c.displayName)}</span>
            <span className="wl-muted">{textOf(c.stage)}</span>
            {textOf(c.nextFollowUp) && <span className="wl-muted">下次跟进：{textOf(c.nextFollowUp)}</span>}
          </button>
        ))}
      </div>
      {selected && (
        <CustomerProfile
          key={selected.id}
          customer={selected}
          onChanged={(changed) => {
            setSelected(changed);
            setCustomers((list) => list?.map((c) => (c.id === changed.id ? changed : c)) ?? list);
          }}
        />
      )}
    </div>
  );
}
