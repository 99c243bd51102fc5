import { useState } from 'react';
import { buildConfig } from '../generated/catalogue';
import { useScreen, useStore } from '../hooks';
import { type Catalogue, type ConnectionView, type StatusView, lostStatus, screenLayout, statusBadge, tr } from '../state/model';
import { Badge } from './Badge';
import { Icon } from './Icon';

export function Logo() {
  const store = useStore();
  const [hover, setHover] = useState(false);
  const site = buildConfig.siteUrl.replace(/^[a-z]+:\/\//i, '');
  return (
    <section data-part="logo" className="relative flex justify-center">
      <div
        aria-hidden="true"
        className="logo-glow pointer-events-none absolute top-1/2 left-1/2 h-[120px] w-[400px] -translate-x-1/2 -translate-y-1/2"
        style={{ opacity: hover ? 1 : 0, transition: `opacity ${hover ? 80 : 120}ms linear` }}
      />
      <button
        type="button"
        aria-label={site}
        title={site}
        className="relative cursor-pointer rounded-lg bg-transparent p-0"
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        onClick={() => store.openSite()}
      >
        <img src="frame-97.svg" alt="" draggable={false} className="block h-10 w-auto" />
      </button>
    </section>
  );
}

function ConnectionCard({
  conn,
  password,
  shown,
  onToggle,
  t,
}: {
  conn: ConnectionView;
  password: string;
  shown: boolean;
  onToggle: () => void;
  t: Catalogue;
}) {
  const store = useStore();
  const label = 'text-[12px] leading-4 text-[var(--muted-foreground)]';
  return (
    <div data-part="connection-card" className="flex w-[280px] flex-col gap-3 rounded-[14px] border border-[var(--border)] bg-[var(--card)] p-6">
      <span className={label}>{tr(t, 'connection.login')}</span>
      <div className="relative">
        <input className="rq-input rq-input--disabled" value={conn.username} readOnly disabled aria-label={tr(t, 'connection.login')} />
        <Icon name="lock" size={16} className="pointer-events-none absolute top-1/2 right-[10px] -translate-y-1/2 text-[var(--muted-foreground)]" />
      </div>
      <span className={label}>{tr(t, 'connection.password')}</span>
      <div className="relative">
        <input
          className="rq-input select-text"
          type={shown ? 'text' : 'password'}
          value={password}
          placeholder={tr(t, 'connection.passwordPlaceholder')}
          aria-label={tr(t, 'connection.password')}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => store.editPassword(conn.id, e.target.value)}
        />
        <button
          type="button"
          tabIndex={-1}
          data-part="reveal"
          aria-label={tr(t, shown ? 'connection.hidePassword' : 'connection.showPassword')}
          title={tr(t, shown ? 'connection.hidePassword' : 'connection.showPassword')}
          className="absolute top-1/2 right-[6px] flex h-7 w-7 -translate-y-1/2 cursor-pointer items-center justify-center text-[var(--muted-foreground)] transition-colors hover:text-[var(--foreground)]"
          onClick={onToggle}
        >
          <Icon name={shown ? 'eye' : 'eye-off'} size={18} />
        </button>
      </div>
    </div>
  );
}

function ErrorCard({ text, t }: { text: string; t: Catalogue }) {
  return (
    <div data-part="error-card" className="flex w-[280px] flex-col items-center gap-[14px] rounded-[24px] border border-[var(--destructive-50)] bg-[var(--card)] px-6 py-7 text-center">
      <Badge variant="destructive" className="px-2.5 py-1 text-[12px] font-semibold">
        {tr(t, 'status.badgeError')}
      </Badge>
      <div className="text-[15px] font-semibold text-[var(--destructive)]">{tr(t, 'status.profileErrorTitle')}</div>
      <div className="text-[13px] break-words text-[var(--destructive-75)]">{text}</div>
    </div>
  );
}

function StatusCard({ status, t }: { status: StatusView; t: Catalogue }) {
  const badge = statusBadge(status.state);
  const failed = status.state === 'error';
  const frame = failed
    ? 'rounded-[24px] border-[var(--destructive-50)] px-6 py-7'
    : 'rounded-[14px] border-[var(--border)] px-5 py-5';
  return (
    <div data-part="status-card" data-state={status.state} className={`flex w-[280px] flex-col items-center gap-[14px] border bg-[var(--card)] text-center ${frame}`}>
      <Badge variant={badge.style} className="px-2.5 py-1 text-[12px] font-semibold">
        {tr(t, badge.key)}
      </Badge>
      {status.isBusy && !failed && (
        <div data-part="progress" className="relative h-2 w-[220px] overflow-hidden rounded-full border border-white/10 bg-white/5">
          <div className="status-progress-bar" />
        </div>
      )}
      <div className={`text-[15px] font-semibold ${failed ? 'text-[var(--destructive)]' : 'text-[var(--foreground)]'}`}>{status.title}</div>
      <div className={`text-[13px] break-words ${failed ? 'text-[var(--destructive-75)]' : 'text-[var(--muted-foreground)]'}`}>{status.text}</div>
    </div>
  );
}

export function MainColumn() {
  const store = useStore();
  const s = useScreen();
  // Held here, by connection id, so a run's status card hiding the cards does not reset it.
  const [shown, setShown] = useState<Readonly<Record<string, boolean>>>({});
  const layout = screenLayout(s);
  let content = null;
  if (layout.box === 'error') content = <ErrorCard text={s.loadError ?? ''} t={s.t} />;
  else if (layout.box === 'status' && s.status) content = <StatusCard status={s.status} t={s.t} />;
  else if (layout.box === 'lost' && s.lost) content = <StatusCard status={lostStatus(s.t, s.lost)} t={s.t} />;
  else if (layout.box === 'cards' && s.profile)
    content = s.profile.connections.map((c) => (
      <ConnectionCard
        key={c.id}
        conn={c}
        password={s.passwords[c.id] ?? ''}
        shown={shown[c.id] === true}
        onToggle={() => setShown((m) => ({ ...m, [c.id]: !m[c.id] }))}
        t={s.t}
      />
    ));
  return (
    <main className="flex min-h-0 flex-col">
      <div data-part="profile-box" className="relative mt-[2px] flex min-h-0 flex-1 flex-col rounded-[30px] border border-[var(--border)]">
        {s.profile && (
          <span data-part="profile-name" className="absolute top-0 left-1/2 max-w-[80%] -translate-x-1/2 -translate-y-1/2 truncate bg-[var(--background)] px-3 text-[13px] font-semibold">
            {s.profile.name}
          </span>
        )}
        <div className="flex min-h-0 flex-1 flex-col overflow-y-auto px-4 py-3 [scrollbar-color:#ffffff24_transparent] [scrollbar-width:thin]">
          <div className="m-auto flex flex-col items-center gap-3">{content}</div>
        </div>
      </div>
      <div data-part="install-slot" className="mt-3 flex min-h-[52px] justify-center">
        {layout.install && (
          <button type="button" className="rq-button-primary" disabled={s.isRunning || s.lost !== null} onClick={() => store.install()}>
            {tr(s.t, 'installButton')}
          </button>
        )}
      </div>
    </main>
  );
}
