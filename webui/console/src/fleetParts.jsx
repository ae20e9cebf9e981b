// Pieces both fleet screens use: the status badge, ages, the warning of an
// engine without an agent to hand out, the group tag, the install command
// block, the reissue flow and the deletion dialog.
import { useEffect, useRef, useState } from 'react';
import {
  Badge,
  Body1,
  Button,
  Caption1,
  Checkbox,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  makeStyles,
  MessageBar,
  MessageBarActions,
  MessageBarBody,
  Spinner,
  Text,
  Tooltip,
  tokens,
} from '@fluentui/react-components';
import { CheckmarkRegular, CopyRegular, DeleteRegular } from '@fluentui/react-icons';
import { Clip, DialogHeading, ErrorBar, useAction } from './components.jsx';
import { useConsole, useEngineLink, useGet, useNow } from './context.js';
import { ageText, groupColor, isEnrolled, nodeStatus, providerName, reissueLabel, secondsText } from './fleet.js';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  tag: { display: 'inline-flex', alignItems: 'center', gap: tokens.spacingHorizontalXS, maxWidth: '100%', minWidth: 0, verticalAlign: 'bottom' },
  dot: { width: '10px', height: '10px', borderRadius: '50%', flexShrink: 0, border: `1px solid ${tokens.colorNeutralStroke1}` },
  // Wrapped between words only, so a copied line reads as it runs; a word
  // longer than the box scrolls sideways.
  code: {
    display: 'block',
    fontFamily: tokens.fontFamilyMonospace,
    fontSize: tokens.fontSizeBase200,
    whiteSpace: 'pre-wrap',
    wordBreak: 'normal',
    overflowWrap: 'normal',
    overflowX: 'auto',
    padding: tokens.spacingHorizontalM,
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorNeutralBackground3,
    border: `1px solid ${tokens.colorNeutralStroke2}`,
    margin: 0,
  },
  stack: { display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalM },
  row: { display: 'flex', alignItems: 'center', gap: tokens.spacingHorizontalS },
  list: { margin: 0, paddingLeft: tokens.spacingHorizontalXL },
  url: { fontFamily: tokens.fontFamilyMonospace, overflowWrap: 'anywhere' },
});

// A dialog that shows a one-time install command loses it when it closes:
// Escape and a click beside it ask first while `active`. Spread `surface`
// on the DialogSurface and show `bar` in its content.
export function useCloseGuard(active, onClose) {
  const [asking, setAsking] = useState(false);
  const stop = (e) => {
    if (!active) return;
    e.preventDefault();
    setAsking(true);
  };
  const surface = { onKeyDown: (e) => e.key === 'Escape' && stop(e), backdrop: { onClick: stop } };
  const bar =
    active && asking ? (
      <MessageBar intent="warning" role="alert" layout="multiline">
        <MessageBarBody>Close this dialog? The install command is shown only once; after closing, only a new one can be made.</MessageBarBody>
        <MessageBarActions>
          <Button size="small" onClick={onClose}>
            Close
          </Button>
          <Button size="small" appearance="primary" onClick={() => setAsking(false)}>
            Keep open
          </Button>
        </MessageBarActions>
      </MessageBar>
    ) : null;
  return { surface, bar };
}

// The fleet screens' clock in Unix seconds: `now` ticks every second and
// stands still while the engine cannot be reached; `since` is when it was
// reached again (see nodeStatus).
export function useFleetClock() {
  const link = useEngineLink();
  const tick = useNow(1000);
  return { now: link.lost ? link.lostAt / 1000 : tick, since: link.resumedAt / 1000, lost: link.lost };
}

// `now` (Unix seconds) lets a reply read a while ago say that the reports
// stopped since.
export function StatusBadge({ node, now, since = 0 }) {
  const st = nodeStatus(node, now, since);
  const badge = (
    <Badge appearance="tint" color={st.color}>
      {st.label}
    </Badge>
  );
  if (!st.hint) return badge;
  return (
    <Tooltip content={st.hint} relationship="description">
      {badge}
    </Tooltip>
  );
}

// A past time relative to now, with the time itself as its tooltip.
export function Age({ sec, now, never = '—' }) {
  if (!(Number(sec) > 0)) return <span>{never}</span>;
  return (
    <Tooltip content={secondsText(sec)} relationship="description">
      <span>{ageText(sec, now)}</span>
    </Tooltip>
  );
}

// While the engine has no agent binary, the install commands it hands out
// fail on the node; say so where they are made, and what to do.
export function NoAgentBar() {
  const got = useGet('/api/agent/latest');
  if (!got.error || got.error.status !== 503) return null;
  return (
    <MessageBar intent="warning" role="status" style={{ marginBottom: tokens.spacingVerticalM }}>
      <MessageBarBody>
        This engine has no agent to hand out ({got.error.message}), so install commands fail on the node. Put the agent binary into the directory
        &quot;agents&quot; beside the engine&apos;s configuration file as quarnel-agent-linux-x86_64; scripts/run does this for the agent it builds.
      </MessageBarBody>
    </MessageBar>
  );
}

export function GroupTag({ name, color }) {
  const s = useStyles();
  const shared = useSharedStyles();
  if (!name) return <span className={shared.muted}>—</span>;
  const c = groupColor(color);
  return (
    <span className={s.tag}>
      <span className={s.dot} style={{ backgroundColor: c || 'transparent' }} aria-hidden="true" />
      <Clip text={name} max="120px" />
    </span>
  );
}

export function OriginText({ origin }) {
  const shared = useSharedStyles();
  if (!origin) return <span className={shared.muted}>—</span>;
  return (
    <span>
      {providerName(origin)}
      {origin.region ? <Caption1 className={shared.muted}> · {origin.region}</Caption1> : null}
    </span>
  );
}

async function copyText(text, fallbackEl) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Pages outside a secure context have no clipboard API.
    if (!fallbackEl) return false;
    const range = document.createRange();
    range.selectNodeContents(fallbackEl);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    return document.execCommand('copy');
  }
}

// The install command of a create or reissue reply: copyable, with the
// one-time nature of its token, its expiry and the engine's warning.
export function InstallCommand({ reply }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const ref = useRef(null);
  const [copied, setCopied] = useState(false);
  const expires = Number(reply.enroll_expires) > 0 ? `It expires at ${secondsText(reply.enroll_expires)}.` : 'It expires one hour after it was issued.';
  return (
    <div className={s.stack}>
      {reply.warning ? (
        <MessageBar intent="warning" role="status">
          <MessageBarBody>{reply.warning}</MessageBarBody>
        </MessageBar>
      ) : null}
      <Body1>Run this command on the server that becomes this node, as root or as a user with sudo:</Body1>
      <pre className={s.code} ref={ref} aria-label="Install command">
        {reply.install_command}
      </pre>
      {reply.install_url ? (
        <Caption1 className={shared.muted}>
          To read the script before it runs: <span className={s.url}>{reply.install_url}</span>. Without systemd (a container) it enrols the node, then prints the command that starts the agent.
        </Caption1>
      ) : null}
      <div className={s.row}>
        {/* Focus moves here from the button that made the command, so that
            the keyboard (Escape, Tab) stays in the dialog. */}
        <Button
          autoFocus
          icon={copied ? <CheckmarkRegular /> : <CopyRegular />}
          onClick={async () => setCopied(await copyText(reply.install_command, ref.current))}
        >
          {copied ? 'Copied' : 'Copy command'}
        </Button>
      </div>
      <Caption1 className={shared.muted}>
        The enrolment token in this command is shown only once and cannot be read again; a lost one is replaced by showing the install command again. {expires}
      </Caption1>
    </div>
  );
}

// Reissue: a confirmation (an enrolled node loses its certificate and
// pending commands), then the new install command.
export function ReissueDialog({ node, onClose, onDone }) {
  const s = useStyles();
  const { api } = useConsole();
  const { busy, error, run } = useAction();
  const [reply, setReply] = useState(null);
  const enrolled = isEnrolled(node);
  const guard = useCloseGuard(!!reply, onClose);

  const reissue = () =>
    run(async () => {
      setReply(await api.post(`/api/nodes/${encodeURIComponent(node.id)}/reissue`, {}));
      onDone?.();
    });

  return (
    <DialogSurface {...guard.surface}>
      <DialogBody>
        <DialogHeading>
          {reissueLabel(node)}: {node.name}
        </DialogHeading>
        <DialogContent className={s.stack}>
          {guard.bar}
          <ErrorBar error={error} />
          {reply ? (
            <InstallCommand reply={reply} />
          ) : (
            <Text>
              {enrolled
                ? 'The node loses its certificate and goes back to pending; its pending commands are canceled. A new install command enrols it again.'
                : 'A new enrolment token replaces the previous one, which stops working.'}
            </Text>
          )}
        </DialogContent>
        <DialogActions>
          {reply ? (
            <Button appearance="primary" onClick={onClose}>
              Done
            </Button>
          ) : (
            <>
              <Button onClick={onClose} disabled={busy}>
                Cancel
              </Button>
              <Button appearance="primary" onClick={reissue} disabled={busy} icon={busy ? <Spinner size="tiny" /> : undefined}>
                {enrolled ? 'Unregister' : 'Show install command'}
              </Button>
            </>
          )}
        </DialogActions>
      </DialogBody>
    </DialogSurface>
  );
}

// Deletion: reads the preflight when opened; the confirmation stays off
// until the verdict is destroyable. `withServer` offers the provider's
// server deletion for a node with an origin.
export function DeleteNodeDialog({ node, withServer, onClose, onDone }) {
  const s = useStyles();
  const { api } = useConsole();
  const [verdict, setVerdict] = useState(null);
  const { busy, error, setError, run } = useAction();
  const [server, setServer] = useState(false);

  useEffect(() => {
    let stop = false;
    api.get(`/api/nodes/${encodeURIComponent(node.id)}/destroy-preflight`).then(
      (v) => !stop && setVerdict(v || {}),
      (err) => !stop && setError(err),
    );
    return () => {
      stop = true;
    };
  }, [api, node.id]);

  const remove = () =>
    run(async () => {
      const q = withServer && node.origin && server ? '?delete_server=true' : '';
      await api.del(`/api/nodes/${encodeURIComponent(node.id)}${q}`);
      onDone();
    });

  const instances = verdict?.instances || [];
  const ips = verdict?.assigned_ips || [];
  const destroyable = !!verdict && verdict.destroyable === true;
  return (
    <DialogSurface>
      <DialogBody>
        <DialogHeading>Delete node {node.name}</DialogHeading>
        <DialogContent className={s.stack}>
          <ErrorBar error={error} />
          {!verdict && !error ? <Spinner size="small" label="Checking what still runs on this node…" /> : null}
          {verdict && !destroyable ? (
            <div role="status" className={s.stack}>
              <Text weight="semibold">This node still hosts workloads; move or cancel them first.</Text>
              {instances.length > 0 && (
                <div>
                  <Text>{instances.length} hosted instance(s) still on this node:</Text>
                  <ul className={s.list}>
                    {instances.map((i) => (
                      <li key={i.inst_id}>
                        {i.hostname || i.inst_id} ({i.status}){i.org_name ? ` — ${i.org_name}` : ''}
                      </li>
                    ))}
                  </ul>
                </div>
              )}
              {ips.length > 0 && (
                <div>
                  <Text>{ips.length} IP(s) dedicated to a subscription:</Text>
                  <ul className={s.list}>
                    {ips.map((a) => (
                      <li key={a.ip}>
                        {a.ip} — subscription {a.sub_id}
                      </li>
                    ))}
                  </ul>
                </div>
              )}
            </div>
          ) : null}
          {destroyable ? <Text>The node, its history and its commands are removed; its agent can no longer reach the engine.</Text> : null}
          {destroyable && withServer && node.origin ? (
            <Checkbox
              checked={server}
              onChange={(_, d) => setServer(!!d.checked)}
              label={`Also delete the server at ${providerName(node.origin)} (otherwise it is released and keeps running)`}
            />
          ) : null}
        </DialogContent>
        <DialogActions>
          <Button onClick={onClose} disabled={busy}>
            Cancel
          </Button>
          <Button appearance="primary" onClick={remove} disabled={!destroyable || busy} icon={busy ? <Spinner size="tiny" /> : <DeleteRegular />}>
            Delete
          </Button>
        </DialogActions>
      </DialogBody>
    </DialogSurface>
  );
}
